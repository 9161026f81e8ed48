#pragma once
// The signed-in user's own account data and the user directory: POST /v1/user/avatar,
// GET /v1/user/profile, GET /v1/user/ and GET /v1/users/. All run behind the access validation
// and act for locals["userId"].
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "realtime/presence.hpp"
#include "store/records.hpp"
#include "util/result.hpp"

namespace api {

inline constexpr std::size_t kMaxAvatarBytes = 5242880;  // 5 MiB
inline constexpr std::array<std::string_view, 4> AcceptedAvatarFileTypes{"image/png", "image/jpeg", "image/jpg",
                                                                         "image/gif"};
inline constexpr int kSentCmdUserAvatarChanged = 10;

// The stored name of a new avatar: a fresh UUID, ".", and the content type's part after "/".
// Never derived from the client's file name.
std::string NewAvatarFileName(std::string_view contentType);

// Multipart form with the image in the field "file". 400 without a (well-formed) form or
// file, 413 above kMaxAvatarBytes, 422 for a content type outside AcceptedAvatarFileTypes,
// 500 with the error text when the file cannot be stored, 500 when the row cannot take the
// new name (either way the old avatar stays in use), else 200 with an empty body. The new
// file is stored before the row names it; the old file is removed last.
http::Response UpdateAvatar(http::Request& c);

// {Email, Sessions, ApiKeys}; sessions by their public handle only, keys with their tokens.
// Also answered by a coroutine on the IO thread for sessions (api/async_routes.hpp).
http::Response GetUserProfile(http::Request& c);
// The profile's answer from what was read for it.
http::Response ProfileResponse(const util::Result<store::User>& user, const std::vector<store::UserApiKey>& apiKeys,
                               const std::vector<realtime::UserSessionSocket>& sessions);

// {UserId, Username, Avatar, Permissions, AvailableCategories, Users, TotalNotifications}.
http::Response UserInfo(http::Request& c);

// {RoleId, Users, Roles}.
http::Response GetUsers(http::Request& c);

}  // namespace api
