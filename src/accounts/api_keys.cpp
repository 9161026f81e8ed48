/*
 * Creates, lists and deletes the API keys of a user and tells the user's open tabs about it. A new
 * token exists in clear text only while CreateNewUserApiKey runs: its digest goes into the record,
 * and the text itself into one frame for the connection that asked. Creation and deletion both end
 * with a line in the system log.
 */
#include "accounts/api_keys.hpp"

#include <utility>

#include <spdlog/spdlog.h>

#include "log/log.hpp"
#include "realtime/commands.hpp"
#include "realtime/fanout.hpp"
#include "realtime/message.hpp"
#include "realtime/presence.hpp"
#include "store/database.hpp"
#include "util/time.hpp"
#include "util/token.hpp"
#include "util/uuid.hpp"

namespace accounts {

using realtime::SentCmd;

std::string StoredApiKeyToken(std::string_view token) { return util::Sha256Hex(token); }

// A failed read looks the same as a user without keys. The explicit move is needed because the
// vector lives inside the result object, and returning it plainly would copy it.
std::vector<store::UserApiKey> GetUserApiKeys(const std::string& userId) {
  auto keys = store::DB().Find<store::UserApiKey>({"user_id = ?", {userId}});
  if (!keys) return {};
  return std::move(*keys);
}

void CreateNewUserApiKey(const std::string& userId, const std::string& name,
                         const std::shared_ptr<realtime::SocketClient>& requester) {
  auto token = util::GenerateSession();  // logs its own error line
  if (!token) return;

  store::UserApiKey key;
  key.Id = util::NewUuidV4();
  // The digest is taken before the token is moved into the frame further down; after that move the
  // text is no longer available.
  key.Token = StoredApiKeyToken(*token);
  key.UserId = userId;
  key.Name = name;
  key.UsageCount = 0;
  key.CreatedAt = util::Now();
  // A failed insert is not reported; the owner is told about the key regardless.
  (void)store::DB().Insert(key);

  // The record's JSON form masks the token; only the tab that asked sees the key itself, once.
  realtime::SendSocketMessage masked{std::to_underlying(SentCmd::ApiKeyCreated), store::ToJson(key)};
  // A copy of the masked message in which only Token is replaced, so both frames agree in all
  // other fields.
  realtime::SendSocketMessage shown = masked;
  shown.Body["Token"] = std::move(*token);
  auto maskedFrame = realtime::EncodeSendSocketMessage(masked);
  auto shownFrame = realtime::EncodeSendSocketMessage(shown);
  // Both frames are encoded before either is sent, so when one fails no tab hears of the key.
  if (!maskedFrame || !shownFrame) {
    spdlog::error("Failed to marshal ws message, err: {}",
                  (maskedFrame ? shownFrame.error() : maskedFrame.error()).message);
  } else {
    std::vector<realtime::SocketClientEntry> others;
    std::vector<realtime::SocketClientEntry> asking;
    const auto snapshot = realtime::GetSocketClients();
    for (const auto& entry : *snapshot) {
      // The asking connection is found by pointer identity and whatever topic it has subscribed
      // to. Being tested first, it never lands in the other list too, and so gets one frame and
      // not both.
      if (entry.Client == requester) {
        asking.push_back(entry);
      } else if (entry.UserId == userId &&
                 realtime::hasClientSubscribedToTopic(realtime::kTopicUserProfile, entry.SubscribedTopic)) {
        others.push_back(entry);
      }
    }
    realtime::SendEncodedToClients(others, std::move(*maskedFrame));
    realtime::SendEncodedToClients(asking, std::move(*shownFrame));
  }
  logging::AddSystemLog("User {} has created an API key", userId);
}

// The Body of the answer is the bare id string and not an object.
void DeleteUserApiKey(const std::string& userId, const std::string& id) {
  // Matching the owner too keeps users from deleting other users' keys.
  (void)store::DB().Delete<store::UserApiKey>("id = ? AND user_id = ?", {id, userId});
  realtime::SendMessageToUserWithTopic(userId, realtime::kTopicUserProfile, "",
                                       {std::to_underlying(SentCmd::ApiKeyDeleted), id});
  logging::AddSystemLog("User {} has deleted one of its api keys", userId);
}

}  // namespace accounts
