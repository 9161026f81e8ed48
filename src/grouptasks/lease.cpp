#include "grouptasks/lease.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

#include "config/config.hpp"
#include "grouptasks/runner.hpp"
#include "store/database.hpp"
#include "util/token.hpp"
#include "util/uuid.hpp"

namespace grouptasks::lease {
namespace {

constexpr std::size_t kInstanceDigits = 16;
static_assert(kInstanceDigits + 1 == 17, "kTakeForRepairSql compares the first 17 characters of an owner");

// "<instance>." when this process holds its instance's lock, else empty: then no lease counts as
// left by an earlier process of this instance, and the repair waits until leases run out.
std::string takeInstance() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string configured = config::Cfg().FolderPaths.GroupTasksRunningTasks;
  fs::create_directories(configured, ec);
  fs::path folder = fs::weakly_canonical(fs::absolute(configured, ec), ec);
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  // The folder itself is locked (no file is added to it). Close-on-exec: an orphaned step of a
  // killed server must not keep the lock of its instance.
  const std::string lockPath = folder.string();
  int fd = ::open(lockPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    spdlog::error("Failed to lock {}, err: {}; chains another process of this folder left running are repaired "
                  "only once their lease has run out",
                  lockPath, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return {};
  }
  // The descriptor stays open (and locked) for the life of the process.
  std::string identity = std::string(host.data()) + '\0' + folder.string();
  return util::Sha256Hex(identity).substr(0, kInstanceDigits) + ".";
}

struct Identity {
  std::string instance;  // "<instance>." or empty
  std::string owner;
};

const Identity& identity() {
  static const Identity id = [] {
    Identity made;
    made.instance = takeInstance();
    std::string instance = made.instance;
    if (instance.empty()) instance = util::Sha256Hex(util::NewUuidV4()).substr(0, kInstanceDigits) + ".";
    made.owner = instance + util::NewUuidV4();
    return made;
  }();
  return id;
}

std::int64_t leaseMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(config::GroupTasksLeaseDuration()).count();
}

// Either statement sets the owner and the end of the lease; the owner is bound twice.
constexpr const char* kTakeSql =
    "UPDATE `group_tasks` SET `lease_owner` = ?, `lease_expires_at` = UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND "
    "WHERE `id` = ? AND (`lease_owner` IS NULL OR `lease_owner` = ? OR `lease_expires_at` < UTC_TIMESTAMP(6))";
// As kTakeSql, and also an owner of this instance (the first 17 characters), bound last.
constexpr const char* kTakeForRepairSql =
    "UPDATE `group_tasks` SET `lease_owner` = ?, `lease_expires_at` = UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND "
    "WHERE `id` = ? AND (`lease_owner` IS NULL OR `lease_owner` = ? OR `lease_expires_at` < UTC_TIMESTAMP(6) "
    "OR LEFT(`lease_owner`, 17) = ?)";

TakeResult take(const char* sql, const std::string& groupTaskId, bool withInstance) {
  const Identity& me = identity();
  store::Args args{me.owner, leaseMicroseconds(), groupTaskId, me.owner};
  // An empty instance matches no owner: every owner is longer than the prefix.
  if (withInstance) args.emplace_back(me.instance);
  auto r = store::DB().Run(sql, args);
  if (!r) return {Outcome::Failed, r.error().message};
  return {r->affectedRows > 0 ? Outcome::Taken : Outcome::Held, {}};
}

}  // namespace

const std::string& Owner() { return identity().owner; }

TakeResult Take(const std::string& groupTaskId) { return take(kTakeSql, groupTaskId, false); }

TakeResult TakeForRepair(const std::string& groupTaskId) { return take(kTakeForRepairSql, groupTaskId, true); }

TakeResult TakeWhenFinished(const std::string& groupTaskId, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    TakeResult taken = Take(groupTaskId);
    if (taken.outcome != Outcome::Held) return taken;
    auto row = store::DB().First<store::GroupTasks>("id = ?", {groupTaskId}, {"status"});
    // No row, no lease: the chain ends at once as it always did, with its own error line.
    if (!row && store::IsNotFound(row.error())) return {Outcome::Taken, {}};
    if (!row || row->Status == kStatusRunning || std::chrono::steady_clock::now() >= deadline) return taken;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

util::Status Release(const std::string& groupTaskId) {
  auto r = store::DB().Run(
      "UPDATE `group_tasks` SET `lease_owner` = NULL, `lease_expires_at` = NULL WHERE `id` = ? AND `lease_owner` = ?",
      {groupTaskId, Owner()});
  if (!r) return std::unexpected(r.error());
  return {};
}

util::Result<std::vector<std::string>> ExpiredElsewhere() {
  store::Query q;
  q.where = "`lease_expires_at` < UTC_TIMESTAMP(6) AND `lease_owner` <> ?";
  q.args = {Owner()};
  q.columns = {"id"};
  auto rows = store::DB().Find<store::GroupTasks>(q);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (auto& row : *rows) ids.push_back(std::move(row.Id));
  return ids;
}

std::chrono::milliseconds RenewInterval() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(config::GroupTasksLeaseDuration()) / 3;
}

}  // namespace grouptasks::lease
