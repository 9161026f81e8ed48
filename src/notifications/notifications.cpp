/*
 * Stores one notification row per recipient and hands each change to realtime::SendMessageToUser
 * for the user concerned. A request to add is parsed by the HTTP handler, then AddNotification
 * resolves users, permission and roles to user ids, inserts a row for each and sends the message
 * only after its insert succeeded. Reads are paged per user, and a failed query gives an empty
 * list or 0 instead of an error. The handlers share names with the functions that do the work and
 * differ from them by parameters.
 */
#include "notifications/notifications.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "http/request_user.hpp"
#include "realtime/commands.hpp"
#include "realtime/fanout.hpp"
#include "store/database.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace notifications {

using realtime::SentCmd;

namespace {

using nlohmann::ordered_json;

// Lists of ids go into "IN (?, ?, ...)" in slices, so a long list stays below the server's
// placeholder limit; the SQL text only ever holds placeholders.
constexpr std::size_t kIdsPerStatement = 500;

// For n = 3 this gives "?, ?, ?", which is 3n - 2 = 7 characters and fits the reserve. Zero would
// leave "IN ()", which is not valid SQL; the loop below passes at least 1.
std::string placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// Ids of the users whose `column` ("id" or "role_id") is one of `values`, in database order per slice.
void appendUsersWhere(const char* column, const std::vector<std::string>& values, std::vector<std::string>& out) {
  // 1200 values run as three statements with 500, 500 and 200 placeholders. An empty list runs
  // none.
  for (std::size_t start = 0; start < values.size(); start += kIdsPerStatement) {
    std::size_t n = std::min(kIdsPerStatement, values.size() - start);
    store::Args args(values.begin() + static_cast<std::ptrdiff_t>(start),
                     values.begin() + static_cast<std::ptrdiff_t>(start + n));
    // The column name becomes part of the SQL text, so it must be a fixed name from the code, as
    // at the calls below; the values are bound as arguments.
    std::string where = std::string(column) + " IN (" + placeholders(n) + ")";
    auto users = store::DB().Find<store::User>({where, std::move(args), {"id"}});
    // A failed slice is skipped and the others still count, so the result can be shorter without
    // the caller being told.
    if (!users) continue;
    for (const auto& u : *users) out.push_back(u.Id);
  }
}

}  // namespace

// Gathers ids in a fixed order: named users, holders of the permission, then members of the roles.
// Named ids are looked up too, so one without a user row drops out.
std::vector<std::string> ResolveRecipients(const AddNotificationRequest& body) {
  std::vector<std::string> ids;
  if (!body.UserIds.empty()) appendUsersWhere("id", body.UserIds, ids);
  if (!body.NeededPermission.empty()) {
    // A permission reaches users in two steps: first the roles that hold it, then the users with
    // one of those roles.
    auto rows = store::DB().Find<store::RolePermission>({"permission_id = ?", {body.NeededPermission}, {"role_id"}});
    if (rows && !rows->empty()) {
      std::vector<std::string> roleIds;
      for (const auto& r : *rows) roleIds.push_back(r.RoleId);
      appendUsersWhere("role_id", roleIds, ids);
    }
  }
  if (!body.RoleIds.empty()) appendUsersWhere("role_id", body.RoleIds, ids);

  // Each recipient once, at its first place.
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (auto& id : ids) {
    // insert copies the id into seen, so moving it afterwards is fine. The ids a, b, a, c become
    // a, b, c.
    if (seen.insert(id).second) unique.push_back(std::move(id));
  }
  return unique;
}

// Returns an HTTP status. 400 means that no target was named, 422 that the named targets led to no
// user.
int AddNotification(const AddNotificationRequest& body) {
  if (body.UserIds.empty() && body.RoleIds.empty() && body.NeededPermission.empty()) return 400;
  std::vector<std::string> recipients = ResolveRecipients(body);
  if (recipients.empty()) return 422;

  // A notification that was not stored is not sent (it would be gone at the next reload), and
  // the caller learns of it: 500 when any recipient's could not be stored.
  int status = 200;
  for (const auto& userId : recipients) {
    store::Notification n;
    n.Id = util::NewUuidV4();
    n.Type = body.Type;
    n.UserId = userId;
    n.Title = body.Title;
    n.CreatedAt = util::Now();
    if (auto inserted = store::DB().Insert(n); !inserted) {
      spdlog::error("Failed to create notification, err: {}", inserted.error().message);
      status = 500;
      // The remaining recipients are still served, so after a 500 some rows may exist and their
      // messages may have been sent.
      continue;
    }

    ordered_json message = ordered_json::object();
    message["Notification"] = store::ToJson(n);
    // Counted after the insert, so the total already includes the new row.
    message["TotalPages"] = GetTotalNotificationPages(userId);
    realtime::SendMessageToUser(userId, "", {std::to_underlying(SentCmd::NotificationAdded), std::move(message)});
  }
  return status;
}

std::vector<store::Notification> GetNotifications(const http::PageQuery& query, const std::string& userId) {
  // Newest first, so a new notification lands on the first page and pushes older ones back.
  auto page = store::DB().DbPageQuery<store::Notification>(query.Page, kPageSize, "created_at DESC", "user_id = ?",
                                                           {userId});
  if (!page) return {};
  return std::move(*page);
}

std::int64_t GetTotalNotifications(const std::string& userId) {
  auto n = store::DB().Count<store::Notification>("user_id = ?", {userId});
  return n ? *n : 0;
}

std::int64_t GetTotalNotificationPages(const std::string& userId) {
  auto pages = store::DB().GetTotalPages<store::Notification>(kPageSize, "user_id = ?", {userId});
  return pages ? *pages : 0;
}

void DeleteAllNotifications(const std::string& userId) {
  (void)store::DB().Delete<store::Notification>("user_id = ?", {userId});
  realtime::SendMessageToUser(userId, "", {std::to_underlying(SentCmd::AllNotificationsDeleted), nullptr});
}

// The condition names the user as well as the notification, so an id that belongs to another user
// matches no row.
void DeleteOneNotification(const std::string& userId, const std::string& notificationId) {
  (void)store::DB().Delete<store::Notification>("user_id = ? AND id = ?", {userId, notificationId});
  realtime::SendMessageToUser(userId, "", {std::to_underlying(SentCmd::NotificationDeleted), notificationId});
}

http::Response AddNotification(http::Request& c) {
  AddNotificationRequest body;
  if (!http::BodyParserHelper(c, body)) return http::Response::Status(400);
  return http::Response::Status(AddNotification(body));
}

http::Response GetNotifications(http::Request& c) {
  http::PageQuery query;
  if (!http::QueryParserHelper(c, query)) return http::Response::Status(400);
  // The user comes from the request's acting user, not from the query, which supplies only the
  // paging.
  const std::string userId = http::ActingUserId(c);

  ordered_json list = ordered_json::array();
  for (const auto& n : GetNotifications(query, userId)) list.push_back(store::ToJson(n));
  ordered_json out = ordered_json::object();
  out["Notifications"] = std::move(list);
  // Uses the same kPageSize as the list query, so the page count fits the pages the client can ask
  // for.
  out["TotalPages"] = GetTotalNotificationPages(userId);
  return http::Response::Json(200, util::SafeDump(out));
}

}  // namespace notifications
