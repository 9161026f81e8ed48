#include "api/api_key_uses.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "store/records.hpp"
#include "store/sql.hpp"

namespace api {
namespace {

namespace net = boost::asio;

struct Batch;

// What a waiting use learns when it is resumed: whether it sends the next update (with the
// batch it heads), or its use has been counted.
struct Ticket {
  std::unique_ptr<Batch> leads;
};

// A use waiting for its update, resumed through its own coroutine's executor.
struct Waiter {
  virtual ~Waiter() = default;
  virtual void Resume() = 0;
  std::shared_ptr<Ticket> ticket;
};

template <class Handler>
struct WaiterFor final : Waiter {
  explicit WaiterFor(Handler h) : handler(std::move(h)) {}
  void Resume() override {
    auto ex = net::get_associated_executor(handler);
    net::post(ex, std::move(handler));
  }
  Handler handler;
};

// The uses of one key that go in one update: the use that sends it and those that wait for it.
struct Batch {
  std::uint64_t uses = 0;
  util::Time lastUsed;
  std::vector<std::unique_ptr<Waiter>> waiters;

  void Add(util::Time at) {
    ++uses;
    lastUsed = std::max(lastUsed, at);
  }
};

// Updates of one key on their way at once. The second is already waiting for the row inside the
// database when the first lets it go, instead of being sent a round trip later: measured with
// one key at 16 connections, 3-15% more requests a second than one at a time.
constexpr std::size_t kUpdatesOnTheirWay = 2;

struct KeyUses {
  std::size_t sending = 0;      // updates of the key on their way
  std::unique_ptr<Batch> next;  // the uses that arrived meanwhile
};

std::mutex mu;
// By key id; only keys with an update on its way. Never destroyed: a use still waiting when the
// server stops stays reachable here instead of being resumed into a context that is going away.
auto* const keys = new std::unordered_map<std::string, KeyUses>();  // guarded by mu

// Adds the use to the batch that goes after the updates on their way, or makes it the one to send
// when fewer are. Under mu. True when the use sends now (the waiter is then left to the caller).
bool Join(const std::string& keyId, util::Time usedAt, std::unique_ptr<Waiter>& waiter) {
  KeyUses& k = (*keys)[keyId];
  if (k.sending < kUpdatesOnTheirWay) {
    ++k.sending;
    return true;
  }
  if (!k.next) k.next = std::make_unique<Batch>();
  k.next->Add(usedAt);
  k.next->waiters.push_back(std::move(waiter));
  return false;
}

store::async::Task<void> Send(const std::string& keyId, const Batch& batch) {
  const auto& table = store::Def<store::UserApiKey>();
  // The database adds the batch's uses itself, so that updates of other processes count too.
  // Two updates on their way may pass each other: the later time stays.
  std::vector<std::string> sets{"`usage_count` = `usage_count` + ?",
                                "`last_used` = GREATEST(COALESCE(`last_used`, ?), ?)"};
  store::Args args{batch.uses, batch.lastUsed, batch.lastUsed};
  if (table.hasUpdatedAt) {
    sets.emplace_back("`updated_at` = ?");
    args.emplace_back(util::Now());
  }
  args.emplace_back(keyId);
  std::string sql = store::sql::Update(table, sets, "id = ?");
  try {
    (void)co_await store::async::Run(std::move(sql), std::move(args));
  } catch (...) {
    // The waiting uses are handed on below either way.
  }
}

}  // namespace

store::async::Task<void> CountApiKeyUse(std::string keyId, util::Time usedAt) {
  std::unique_ptr<Batch> batch;
  {
    std::lock_guard lock(mu);
    KeyUses& k = (*keys)[keyId];
    if (k.sending < kUpdatesOnTheirWay) {
      ++k.sending;
      batch = std::make_unique<Batch>();
      batch->Add(usedAt);
    }
  }
  // Otherwise counted in the next batch, which goes once an update on its way is answered. The
  // waiter is registered under the lock again: if one was answered in between, this use may
  // send at once.
  if (!batch) {
    auto ticket = std::make_shared<Ticket>();
    co_await net::async_initiate<decltype(net::use_awaitable), void()>(
        [&](auto handler) {
          std::unique_ptr<Waiter> waiter = std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler));
          waiter->ticket = ticket;
          std::lock_guard lock(mu);
          if (Join(keyId, usedAt, waiter)) {
            ticket->leads = std::make_unique<Batch>();
            ticket->leads->Add(usedAt);
            waiter->Resume();
          }
        },
        net::use_awaitable);
    if (!ticket->leads) co_return;  // counted by another use's update
    batch = std::move(ticket->leads);
  }

  co_await Send(keyId, *batch);

  // The uses that came meanwhile go next, sent by the first of them; the others of this batch
  // are counted now.
  std::unique_ptr<Waiter> nextSender;
  {
    std::lock_guard lock(mu);
    auto it = keys->find(keyId);
    if (it != keys->end()) {
      KeyUses& k = it->second;
      if (k.next && !k.next->waiters.empty()) {
        nextSender = std::move(k.next->waiters.front());
        k.next->waiters.erase(k.next->waiters.begin());
        nextSender->ticket->leads = std::move(k.next);
      } else if (--k.sending == 0) {
        keys->erase(it);
      }
    }
  }
  for (auto& waiter : batch->waiters) waiter->Resume();
  if (nextSender) nextSender->Resume();
}

}  // namespace api
