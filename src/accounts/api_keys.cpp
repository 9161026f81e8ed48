#include "accounts/api_keys.hpp"

#include <utility>

#include "log/log.hpp"
#include "realtime/commands.hpp"
#include "realtime/fanout.hpp"
#include "realtime/presence.hpp"
#include "store/database.hpp"
#include "util/time.hpp"
#include "util/token.hpp"
#include "util/uuid.hpp"

namespace accounts {

using realtime::SentCmd;

std::vector<store::UserApiKey> GetUserApiKeys(const std::string& userId) {
  auto keys = store::DB().Find<store::UserApiKey>({"user_id = ?", {userId}});
  if (!keys) return {};
  return std::move(*keys);
}

void CreateNewUserApiKey(const std::string& userId, const std::string& name) {
  auto token = util::GenerateSession();  // logs its own error line
  if (!token) return;

  store::UserApiKey key;
  key.Id = util::NewUuidV4();
  key.Token = std::move(*token);
  key.UserId = userId;
  key.Name = name;
  key.UsageCount = 0;
  key.CreatedAt = util::Now();
  // A failed insert is not reported; the owner is told about the key regardless.
  (void)store::DB().Insert(key);

  realtime::SendMessageToUserWithTopic(userId, realtime::kTopicUserProfile, "",
                                       {std::to_underlying(SentCmd::ApiKeyCreated), store::ToJson(key)});
  logging::AddSystemLog("User {} has created an API key", userId);
}

void DeleteUserApiKey(const std::string& userId, const std::string& id) {
  // Matching the owner too keeps users from deleting other users' keys.
  (void)store::DB().Delete<store::UserApiKey>("id = ? AND user_id = ?", {id, userId});
  realtime::SendMessageToUserWithTopic(userId, realtime::kTopicUserProfile, "",
                                       {std::to_underlying(SentCmd::ApiKeyDeleted), id});
  logging::AddSystemLog("User {} has deleted one of its api keys", userId);
}

}  // namespace accounts
