#pragma once
// Notifications: short titled messages addressed to users directly, by role or by a permission
// their role holds. Each recipient gets a stored copy and command 41 on all of its tabs; users
// page through theirs over HTTP and delete them over the hub.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "http/binding.hpp"
#include "http/message.hpp"
#include "store/records.hpp"
#include "http/paging.hpp"

namespace notifications {

inline constexpr std::int64_t kPageSize = 10;

struct AddNotificationRequest {
  std::uint8_t Type = 0;
  std::vector<std::string> UserIds;
  std::string NeededPermission;
  std::vector<std::string> RoleIds;
  std::string Title;

  static constexpr std::string_view kName = "AddNotificationRequest";
  static constexpr auto kFields = std::make_tuple(
      http::Field("Type", &AddNotificationRequest::Type), http::Field("UserIds", &AddNotificationRequest::UserIds),
      http::Field("NeededPermission", &AddNotificationRequest::NeededPermission),
      http::Field("RoleIds", &AddNotificationRequest::RoleIds), http::Field("Title", &AddNotificationRequest::Title));
};

// Ids of the users addressed by the request, each once, at its first place: named users that
// exist, then holders of NeededPermission, then users of RoleIds. Failed reads add nobody.
std::vector<std::string> ResolveRecipients(const AddNotificationRequest& body);

// Stores one notification per recipient and sends each command 41 {Notification, TotalPages}.
// Returns the HTTP status: 400 when nobody is named, 422 when nobody named exists, 500 when a
// recipient's notification could not be stored (the others are stored and sent), else 200.
int AddNotification(const AddNotificationRequest& body);

// One page (newest first) of the user's notifications; [] past the end or on a failed read.
std::vector<store::Notification> GetNotifications(const http::PageQuery& query, const std::string& userId);
std::int64_t GetTotalNotifications(const std::string& userId);
// The user's page count at kPageSize.
std::int64_t GetTotalNotificationPages(const std::string& userId);

// Command 24: deletes all of the user's notifications, then command 42 to the user's tabs.
void DeleteAllNotifications(const std::string& userId);
// Command 25: deletes the notification only when it is the user's; command 43 with
// `notificationId` goes to the user's tabs either way.
void DeleteOneNotification(const std::string& userId, const std::string& notificationId);

// POST /v1/notifications/: "OK", "Bad Request" or "Unprocessable Entity".
http::Response AddNotification(http::Request& c);
// GET /v1/notifications/?page=n: {"Notifications": [...], "TotalPages": n}, or 400.
http::Response GetNotifications(http::Request& c);

}  // namespace notifications
