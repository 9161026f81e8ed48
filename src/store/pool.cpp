/*
 * Lends out database connections under one mutex, and keeps per-thread state that tells whether
 * the waiting client is still there and whether the thread may wait. Acquire reuses an idle
 * connection or opens a new one, and the lease's destructor hands it back through Release. open_
 * counts idle, lent and still-opening connections, so each path that discards one must lower it.
 */
#include "store/pool.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "store/waiters.hpp"

namespace store {

namespace {
// An idle connection may have been closed by the server (wait_timeout, restart): ping it first.
constexpr auto kPingAfterIdle = std::chrono::seconds(30);
}  // namespace

Pool::Pool(ConnectionSettings settings, std::size_t maxSize)
    : settings_(std::move(settings)), maxSize_(maxSize) {}

Pool::Lease::~Lease() {
  // A moved-from lease keeps pool_ but has an empty conn_, so the connection is returned once.
  if (pool_ != nullptr && conn_) pool_->Release(std::move(conn_));
}

void Pool::Release(std::unique_ptr<Connection> conn) {
  std::lock_guard lock(mu_);
  if (conn->Broken()) {
    --open_;
    conn.reset();
  } else {
    conn->lastUsed = std::chrono::steady_clock::now();
    idle_.push_back(std::move(conn));
  }
  freed_.notify_one();
}

void Pool::DropClosedIdle() {
  std::vector<std::unique_ptr<Connection>> closed;
  {
    std::lock_guard lock(mu_);
    auto gone = std::partition(idle_.begin(), idle_.end(), [](const auto& c) { return !c->ClosedByServer(); });
    for (auto it = gone; it != idle_.end(); ++it) closed.push_back(std::move(*it));
    idle_.erase(gone, idle_.end());
    open_ -= closed.size();
  }
  // Each dropped connection frees room to open another, so several waiters may proceed.
  if (!closed.empty()) freed_.notify_all();
  // Closed outside the lock: closing may write to the socket.
}

util::Result<Pool::Lease> Pool::Acquire(std::chrono::steady_clock::time_point deadline) {
  if (ThreadClientGone()) return util::Fail(kClientGone);
  std::unique_lock lock(mu_);
  while (true) {
    // The predicate is checked once more at the deadline, so even a past deadline succeeds when a
    // connection or room is available.
    if (!freed_.wait_until(lock, deadline, [&] { return !idle_.empty() || open_ < maxSize_; })) {
      return util::Fail(kStatementTimedOut);
    }
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      if (std::chrono::steady_clock::now() - conn->lastUsed < kPingAfterIdle) {
        return Lease(this, std::move(conn));
      }
      // The ping is network traffic, so it runs unlocked; the connection is out of idle_ but still
      // counted in open_.
      lock.unlock();
      bool alive = conn->Ping();
      if (alive) return Lease(this, std::move(conn));
      conn.reset();
      lock.lock();
      --open_;
      continue;
    }
    // Counted before unlocking to reserve the place; otherwise concurrent callers could open more
    // than maxSize_.
    ++open_;
    lock.unlock();
    auto opened = Connection::Open(settings_);
    if (!opened) {
      lock.lock();
      --open_;
      freed_.notify_one();
      return std::unexpected(opened.error());
    }
    return Lease(this, std::move(*opened));
  }
}

namespace {
thread_local WaiterLimit* threadLimit = nullptr;
thread_local int slotDepth = 0;

thread_local int clientFd = -1;
thread_local std::chrono::steady_clock::time_point clientSeen{};
}  // namespace

void SetThreadWaiterLimit(WaiterLimit* limit) { threadLimit = limit; }

bool SocketPeerGone(int fd) {
  char byte;
  ssize_t n;
  do {
    // MSG_PEEK leaves the byte for the real reader. Pending data means the peer counts as present,
    // 0 means it closed its side, and EAGAIN means open but quiet.
    n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return false;
  return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

ClientWatch::ClientWatch(int fd, std::chrono::steady_clock::time_point seen)
    : previousFd_(clientFd), previousSeen_(clientSeen) {
  clientFd = fd;
  clientSeen = seen;
}

// Restoring the saved values lets watches nest, provided they end in reverse order on the same
// thread.
ClientWatch::~ClientWatch() {
  clientFd = previousFd_;
  clientSeen = previousSeen_;
}

bool ThreadClientGone() {
  if (clientFd < 0) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now - clientSeen < kClientRecheck) return false;
  if (SocketPeerGone(clientFd)) return true;
  // Only a successful check moves the time forward, sparing a system call until kClientRecheck has
  // passed again.
  clientSeen = now;
  return false;
}

WaiterSlot::WaiterSlot() {
  // Only a thread's outermost slot asks the limit; the depth rises even without one, matching the
  // destructor's decrement.
  if (slotDepth++ > 0 || threadLimit == nullptr) return;
  if (threadLimit->TryEnter()) {
    entered_ = threadLimit;
  } else {
    admitted_ = false;
  }
}

WaiterSlot::~WaiterSlot() {
  --slotDepth;
  if (entered_ != nullptr) entered_->Leave();
}

}  // namespace store
