/*
 * Stores who uses a scanner, broadcasts the new state to the clients, then writes a system log
 * line.
 */
#include "accounts/scanners.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "realtime/commands.hpp"
#include "realtime/fanout.hpp"
#include "store/database.hpp"

namespace accounts {

using realtime::SentCmd;

void ScannersUpdateScannerUsedByUserId(const std::string& userId, const std::string& scannerId) {
  (void)store::DB().Update<store::Scanner>("id = ?", {scannerId}, {{"used_by_user_id", userId}});

  // ordered_json keeps insertion order, so ScannerId precedes UsedByUserId; a release sends
  // UsedByUserId as an empty string, not null.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["ScannerId"] = scannerId;
  body["UsedByUserId"] = userId;
  realtime::BroadcastMessage({std::to_underlying(SentCmd::ScannerUsageChanged), std::move(body)});

  // Taking and releasing differ only in this log text.
  if (userId.empty()) {
    logging::AddSystemLog("Scanner {} is not longer used", scannerId);
  } else {
    logging::AddSystemLog("Scanner {} is now used by user {}", scannerId, userId);
  }
}

}  // namespace accounts
