/*
 * Turns a message topic into a filter over role slots. ForTopic looks up the topic's rule, then
 * either settles the answer for the whole message or tests each role's permission set once. Allows
 * reads that result per recipient, so the permission sets are not searched again for each tab. A
 * topic without a rule yields a filter that admits nobody.
 */
#include "realtime/delivery.hpp"

#include <spdlog/spdlog.h>

#include "permissions/audiences.hpp"
#include "permissions/catalogue.hpp"

namespace realtime {
namespace {

using DK = DeliveryKind;

constexpr std::string_view kGroupTasks = "/group-tasks/";
constexpr std::string_view kViewTemplate = "group_tasks.overview.XY.view";

// Every topic the server sends to (grep the Broadcast...Topic and SendMessageToUserWithTopic
// calls when adding one).
const TopicDeliveryRule kRules[] = {
    {kGroupTasks, TopicMatch::CategoryFollows, DK::CategoryView, {},
     "the category's group tasks and steps over HTTP (GET /v1/grouptasks/:category and its steps route) need "
     "group_tasks.overview.XY.view"},
    {kGroupTasks, TopicMatch::Exact, DK::Everyone, {},
     "only the global package installs (36 to 38) go here, and only to holders of "
     "group_tasks.install_global_python_packages, who started or may start them (command 22)"},
    {"/users", TopicMatch::Prefix, DK::Everyone, {}, "as GET /v1/users/, which every signed-in user may read"},
    {"/user-profile", TopicMatch::Prefix, DK::AddressedUserOnly, {},
     "a user's own sessions and API keys, as GET /v1/user/profile shows them to that user only"},
    {"/admin-area/roles", TopicMatch::Prefix, DK::AnyOf, permissions::kRoleAdministrationPermissions,
     "as GET /v1/adminarea/roles: one of the four role administration permissions"},
    {"/admin-area/manage", TopicMatch::Prefix, DK::AnyOf, permissions::kManagementPermissions,
     "as commands 26 to 28: one of the three admin_area.manage permissions"},
    {"/consoles", TopicMatch::Prefix, DK::AnyOf, permissions::kLogManagerConnectionReaders,
     "as GET /v1/lmsc/: one of the admin_area.manage permissions or consoles.view"},
};

// One match is enough; an empty list gives false, so an AnyOf row without names would admit no
// role.
bool holdsAny(const permissions::PermissionSet& set, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    if (set.contains(std::string(name))) return true;
  }
  return false;
}

}  // namespace

std::span<const TopicDeliveryRule> TopicDeliveryRules() { return kRules; }

// Row order does not decide between Topics of different length, since the longest match wins; on
// equal length the earlier row stays. The two "/group-tasks/" rows cannot both match: the bare
// 13-character topic fits only the Exact row, "/group-tasks/abc" only the CategoryFollows row.
const TopicDeliveryRule* FindTopicDeliveryRule(std::string_view topic) {
  const TopicDeliveryRule* best = nullptr;
  for (const TopicDeliveryRule& rule : kRules) {
    if (!topic.starts_with(rule.Topic)) continue;
    const bool longer = topic.size() > rule.Topic.size();
    if (rule.Match == TopicMatch::Exact && longer) continue;
    if (rule.Match == TopicMatch::CategoryFollows && !longer) continue;
    if (best == nullptr || rule.Topic.size() > best->Topic.size()) best = &rule;
  }
  return best;
}

DeliveryFilter DeliveryFilter::ForTopic(std::string_view topic, bool addressed) {
  // Held in a local so that every slot is judged against the same table.
  const auto roles = permissions::CachedRolePermissions();
  return ForTopic(topic, addressed, *roles);
}

DeliveryFilter DeliveryFilter::ForTopic(std::string_view topic, bool addressed,
                                        const permissions::RolePermissionTable& roles) {
  DeliveryFilter filter;
  const TopicDeliveryRule* rule = FindTopicDeliveryRule(topic);
  if (rule == nullptr) {
    spdlog::error("Failed to send to topic {}, err: the topic has no delivery rule", topic);
    // The default filter has all_ and anyAllowed_ false, so AllowsAnyone lets the sender skip the
    // registry walk.
    return filter;
  }
  std::string permission;
  switch (rule->Kind) {
    case DK::Everyone:
      filter.all_ = true;
      return filter;
    case DK::AddressedUserOnly:
      filter.all_ = addressed;
      return filter;
    case DK::CategoryView:
      // CategoryFollows guarantees a non-empty rest here: "/group-tasks/abc" passes "abc".
      // Converting before the loop does the work once, not per role.
      permission = permissions::ConvertXYPermission(kViewTemplate, topic.substr(rule->Topic.size()));
      break;
    case DK::AnyOf:
      break;
  }
  // Indexed like the role table, so an entry's RoleSlot must refer to the same slot numbering.
  filter.allowed_.assign(roles.size(), 0);
  for (std::size_t slot = 0; slot < roles.size(); ++slot) {
    const auto& set = roles[slot];
    // An empty slot keeps its 0 and admits nobody.
    if (!set) continue;
    const bool allowed = rule->Kind == DK::CategoryView ? set->contains(permission) : holdsAny(*set, rule->Permissions);
    filter.allowed_[slot] = allowed ? 1 : 0;
    filter.anyAllowed_ = filter.anyAllowed_ || allowed;
  }
  return filter;
}

}  // namespace realtime
