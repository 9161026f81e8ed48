#include "api/user_handlers.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "accounts/api_keys.hpp"
#include "accounts/roles.hpp"
#include "api/access_validation.hpp"
#include "config/config.hpp"
#include "http/forms.hpp"
#include "log/log.hpp"
#include "notifications/notifications.hpp"
#include "permissions/catalogue.hpp"
#include "realtime/fanout.hpp"
#include "realtime/presence.hpp"
#include "store/database.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/uuid.hpp"

namespace api {
namespace {

using nlohmann::ordered_json;

// The folder is joined by plain concatenation, so the configured path must end in "/": "./public/"
// gives "./public/avatars/".
std::string avatarsFolder() { return config::Cfg().FolderPaths.PublicStatic + "avatars/"; }

// Writes `data` to a new file; a partly written file is removed again, and an existing file
// is never overwritten.
// The error names the failed call and the system's reason, never the path: it becomes the body of
// the 500 answer, and the folder layout of the server is nobody's business outside it.
util::Status writeNewFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return util::Fail(std::string("open: ") + std::strerror(errno));
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string err = std::string("write: ") + std::strerror(n < 0 ? errno : EIO);
      ::close(fd);
      ::unlink(path.c_str());
      return util::Fail(std::move(err));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    std::string err = std::string("close: ") + std::strerror(errno);
    ::unlink(path.c_str());
    return util::Fail(std::move(err));
  }
  return {};
}

// Read from the database, so an empty list goes out as [].
ordered_json permissionNamesOfRole(const std::string& roleId) {
  ordered_json names = ordered_json::array();
  for (auto& name : accounts::GetPermissionsByRoleId(roleId)) names.push_back(std::move(name));
  return names;
}

}  // namespace

std::string NewAvatarFileName(std::string_view contentType) {
  auto slash = contentType.find('/');
  // "image/png" has its slash at 5, so the extension is "png". Without a slash the whole text is
  // used. UpdateAvatar calls this after its type check, so there the result ends in png, jpeg, jpg
  // or gif.
  std::string_view extension = slash == std::string_view::npos ? contentType : contentType.substr(slash + 1);
  return util::NewUuidV4() + "." + std::string(extension);
}

http::Response UpdateAvatar(http::Request& c) {
  auto form = http::ParseMultipart(c.body, c.HeaderValue("Content-Type"));
  if (!form) {
    spdlog::error("User Avatar file error: {}", form.error().message);
    return http::Response::Status(400);
  }
  const http::MultipartFile* file = form->File("file");
  if (file == nullptr) {
    spdlog::error("User Avatar file error: {}", "http: no such file");
    return http::Response::Status(400);
  }
  if (file->data.size() > kMaxAvatarBytes) return http::Response::Status(413);
  if (std::find(AcceptedAvatarFileTypes.begin(), AcceptedAvatarFileTypes.end(), file->contentType) ==
      AcceptedAvatarFileTypes.end()) {
    return http::Response::Status(422);
  }

  const std::string userId = ActingUserId(c);
  const std::string folder = avatarsFolder();
  const std::string newName = NewAvatarFileName(file->contentType);

  // The file goes first: until it is safely stored, the row and the clients keep the old avatar.
  if (auto stored = writeNewFile(folder + newName, file->data); !stored) {
    spdlog::error("Failed to store avatar, err: {} {}", folder + newName, stored.error().message);
    return http::Response::Text(500, stored.error().message);
  }

  auto user = store::DB().First<store::User>("id = ?", {userId}, {"id", "avatar"});
  // While the row names the old file, that file stays and the new one goes again.
  if (auto updated = store::DB().Update<store::User>("id = ?", {userId}, {{"avatar", newName}}); !updated) {
    spdlog::error("Failed to update user avatar, err: {}", updated.error().message);
    (void)std::remove((folder + newName).c_str());
    return http::Response::Status(500);
  }

  ordered_json body = ordered_json::object();
  body["UserId"] = userId;
  body["Avatar"] = newName;
  realtime::BroadcastMessage({kSentCmdUserAvatarChanged, std::move(body)});
  logging::AddSystemLog("User {} has changed his avatar", userId);

  if (user && !user->Avatar.empty() && user->Avatar != newName) {
    std::string oldPath = folder + user->Avatar;
    (void)std::remove(oldPath.c_str());  // a file already gone is no reason to fail
  }
  http::Response ok;
  ok.status = 200;
  return ok;
}

http::Response ProfileResponse(const util::Result<store::User>& user, const std::vector<store::UserApiKey>& apiKeys,
                               const std::vector<realtime::UserSessionSocket>& sessions) {
  // {"Email", "Sessions", "ApiKeys"}, written as text: the route answers often, and the text
  // is the one the JSON value would give.
  std::string out;
  // Only an estimate to save reallocations: 2 keys and 3 sessions reserve 256 + 320 * 5 = 1856
  // bytes, and a longer text still fits by growing.
  out.reserve(256 + 320 * (apiKeys.size() + sessions.size()));
  out += "{\"Email\":";
  util::AppendJsonString(out, user ? user->Email : "");
  out += ",\"Sessions\":";
  realtime::AppendUserSessionsJson(out, sessions);
  out += ",\"ApiKeys\":[";
  for (std::size_t i = 0; i < apiKeys.size(); ++i) {
    // The comma goes before every element but the first, so no keys give [] and there is no
    // trailing comma.
    if (i > 0) out += ',';
    store::AppendJson(out, apiKeys[i]);
  }
  out += "]}";
  return http::Response::Json(200, std::move(out));
}

http::Response GetUserProfile(http::Request& c) {
  const std::string userId = ActingUserId(c);
  auto user = store::DB().First<store::User>("id = ?", {userId}, {"id", "email"});
  if (!user && LookupFailed(user.error())) return ServiceUnavailable();
  auto keys = accounts::GetUserApiKeys(userId);
  return ProfileResponse(user, keys, realtime::GetUserSessions(userId));
}

http::Response UserInfo(http::Request& c) {
  const std::string userId = ActingUserId(c);
  auto user = store::DB().First<store::User>("id = ?", {userId}, {"id", "username", "avatar", "role_id"});
  // The console signs the user out on a refusal: an unreadable user is no refusal.
  if (!user && LookupFailed(user.error())) return ServiceUnavailable();
  store::User self = user ? std::move(*user) : store::User{};

  ordered_json users = ordered_json::array();
  auto all = store::DB().Find<store::User>({"", {}, {"id", "avatar", "username"}});
  if (!all) return ServiceUnavailable();
  {
    for (const auto& u : *all) {
      ordered_json entry = ordered_json::object();
      entry["Id"] = u.Id;
      entry["Avatar"] = u.Avatar;
      entry["Username"] = u.Username;
      users.push_back(std::move(entry));
    }
  }

  ordered_json out = ordered_json::object();
  out["UserId"] = userId;
  out["Username"] = self.Username;
  out["Avatar"] = self.Avatar;
  out["Permissions"] = permissionNamesOfRole(self.RoleId);
  out["AvailableCategories"] = accounts::AvailableCategoriesJson();
  out["Users"] = std::move(users);
  out["TotalNotifications"] = notifications::GetTotalNotifications(userId);
  return http::Response::Json(200, util::SafeDump(out));
}

http::Response GetUsers(http::Request& c) {
  const std::string userId = ActingUserId(c);
  auto user = store::DB().First<store::User>("id = ?", {userId}, {"id", "role_id"});

  ordered_json roles = ordered_json::array();
  // A failed read leaves Roles as [] and the rest of the answer is still sent.
  if (auto all = store::DB().Find<store::Role>({"", {}, {"id", "master", "display_name", "sorting_order"}}); all) {
    for (const auto& r : *all) {
      ordered_json entry = ordered_json::object();
      entry["Id"] = r.Id;
      entry["Master"] = r.Master;
      entry["DisplayName"] = r.DisplayName;
      entry["SortingOrder"] = r.SortingOrder;
      roles.push_back(std::move(entry));
    }
  }

  ordered_json out = ordered_json::object();
  out["RoleId"] = user ? user->RoleId : "";
  out["Users"] = realtime::AllUsersToJson(realtime::GetAllUsers());
  out["Roles"] = std::move(roles);
  return http::Response::Json(200, util::SafeDump(out));
}

}  // namespace api
