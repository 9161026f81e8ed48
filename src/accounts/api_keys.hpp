#pragma once
// Per-user API keys: listed in the owner's profile, created and deleted over the hub. The key's
// token is what scripts send in "X-Api-Key"; only its SHA-256 is stored, and the access
// validation looks keys up by that digest. The token itself is shown once, to the tab that
// asked for the key.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.hpp"

namespace realtime {
class SocketClient;
}

namespace accounts {

// The form in which a key's token is stored and looked up (lower-case hex SHA-256, as sessions).
std::string StoredApiKeyToken(std::string_view token);

// Every key of the user as stored (tokens as digests), in database order; empty on a failed read.
std::vector<store::UserApiKey> GetUserApiKeys(const std::string& userId);

// Stores a new key for `userId` and sends command 30: to `requester` (the tab that asked) with
// the token, to the owner's other "/user-profile" tabs with the token masked. Nothing is stored
// or sent when no token can be made.
void CreateNewUserApiKey(const std::string& userId, const std::string& name,
                         const std::shared_ptr<realtime::SocketClient>& requester);

// Deletes the key only when `userId` owns it; command 31 with `id` goes to the owner's
// "/user-profile" tabs whether or not a row matched.
void DeleteUserApiKey(const std::string& userId, const std::string& id);

}  // namespace accounts
