#pragma once
// Who may receive a message to a topic. Delivery decides, not the subscription: a tab receives
// a topic message only when its topic matches and its user's role, as the role cache holds it
// at the moment of sending, allows the topic. Every topic the server sends to has its rule in
// one table (delivery.cpp), the same rule that the matching HTTP route or command checks.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "permissions/role_cache.hpp"
#include "realtime/registry.hpp"

namespace realtime {

enum class DeliveryKind {
  Everyone,           // every registered tab on the topic
  AnyOf,              // tabs of users whose role holds one of Permissions
  CategoryView,       // "/group-tasks/" + category: group_tasks.overview.XY.view for that category
  AddressedUserOnly,  // only messages sent to one user's own tabs; a broadcast reaches nobody
};

enum class TopicMatch {
  Exact,            // the message topic is Topic itself
  Prefix,           // the message topic starts with Topic
  CategoryFollows,  // Topic followed by a category name, which is not empty
};

struct TopicDeliveryRule {
  std::string_view Topic;
  TopicMatch Match;
  DeliveryKind Kind;
  std::span<const std::string_view> Permissions;  // AnyOf only
  std::string_view Why;    // the HTTP route or command that grants the same
};

// Rows in table order, for the protocol reference.
std::span<const TopicDeliveryRule> TopicDeliveryRules();

// The rule of a message topic: the matching row with the longest Topic. Nothing for a topic no
// row covers: such messages reach nobody.
const TopicDeliveryRule* FindTopicDeliveryRule(std::string_view topic);

// The recipients' filter of one message, evaluated once per role from one table of the role
// cache; Allows then costs one array lookup per recipient.
class DeliveryFilter {
 public:
  // For a message to `topic`; `addressed` when the send names the one user it goes to.
  static DeliveryFilter ForTopic(std::string_view topic, bool addressed);
  // The same with a given role table (tests, and callers that hold one already).
  static DeliveryFilter ForTopic(std::string_view topic, bool addressed,
                                 const permissions::RolePermissionTable& roles);

  bool Allows(const SocketClientEntry& entry) const {
    if (all_) return true;
    if (entry.RoleSlot < 0 || static_cast<std::size_t>(entry.RoleSlot) >= allowed_.size()) return false;
    return allowed_[static_cast<std::size_t>(entry.RoleSlot)] != 0;
  }
  // False when nobody can be allowed: the walk over the registry can be skipped.
  bool AllowsAnyone() const { return all_ || anyAllowed_; }

 private:
  bool all_ = false;
  bool anyAllowed_ = false;
  std::vector<std::uint8_t> allowed_;  // by role slot
};

}  // namespace realtime
