#pragma once
// Threads that run handlers and other blocking work, so IO threads never block.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

// Handlers mostly wait on the database, so the pool runs several per core; together with the
// database pool's size (store::kMaxConnections) this bounds how many requests are served at once.
inline constexpr std::size_t kWorkerThreadsPerCore = 4;
inline constexpr std::size_t kMinWorkerThreads = 16;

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

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace http
