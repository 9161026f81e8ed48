#pragma once
// Per-user API keys: listed in the owner's profile, created and deleted over the hub. The key's
// token is what scripts send in "X-Api-Key"; the access validation looks it up by equality.
#include <string>
#include <vector>

#include "store/records.hpp"

namespace accounts {

// Every key of the user as stored (tokens included), in database order; empty on a failed read.
std::vector<store::UserApiKey> GetUserApiKeys(const std::string& userId);

// Stores a new key for `userId` and sends command 30 with the whole record to the owner's
// "/user-profile" tabs. Nothing is stored or sent when no token can be made.
void CreateNewUserApiKey(const std::string& userId, const std::string& name);

// Deletes the key only when `userId` owns it; command 31 with `id` goes to the owner's
// "/user-profile" tabs whether or not a row matched.
void DeleteUserApiKey(const std::string& userId, const std::string& id);

}  // namespace accounts
