#pragma once
// Threads that run handlers and other blocking work, so IO threads never block.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "store/waiters.hpp"

namespace http {

// Handlers mostly wait on the database, so the pool runs several per core; together with the
// database pool's size (store::kMaxConnections) this bounds how many requests are served at once.
inline constexpr std::size_t kWorkerThreadsPerCore = 4;
inline constexpr std::size_t kMinWorkerThreads = 16;
// Threads kept free of database waits (at least this many, or a quarter of the pool): a stalled
// database never takes the threads that serve files and requests without statements.
inline constexpr std::size_t kThreadsKeptFromDatabase = 4;

class WorkerPool {
 public:
  // `threads` == 0 picks max(kMinWorkerThreads, kWorkerThreadsPerCore * cores).
  explicit WorkerPool(std::size_t threads = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; tasks posted after Stop are dropped.
  void Post(std::function<void()> task);
  // Drops queued tasks, waits for running ones and joins the threads.
  void Stop();

  std::size_t Size() const { return threads_.size(); }
  // How many of the threads may wait on the database at once.
  std::size_t DatabaseWaiters() const { return databaseWaiters_->Max(); }

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::unique_ptr<store::WaiterLimit> databaseWaiters_;
  std::vector<std::thread> threads_;
};

}  // namespace http
