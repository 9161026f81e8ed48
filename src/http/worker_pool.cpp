/*
 * Runs posted tasks on a fixed set of threads that share one locked queue. Post appends a task and
 * wakes one thread, Run takes the oldest task first, and Stop discards what is queued and joins
 * the threads.
 */
#include "http/worker_pool.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "util/cores.hpp"

namespace http {

WorkerPool::WorkerPool(std::size_t threads) {
  if (threads == 0) {
    threads = std::max(kMinWorkerThreads, kWorkerThreadsPerCore * std::size_t{util::CoreCount()});
  }
  // With 16 threads, kept is max(4, 16 / 4) = 4, so 12 may wait; with 4 or fewer the limit is
  // still 1.
  const std::size_t kept = std::max(kThreadsKeptFromDatabase, threads / 4);
  databaseWaiters_ = std::make_unique<store::WaiterLimit>(threads > kept ? threads - kept : 1);
  threads_.reserve(threads);
  // Started last, because Run reads databaseWaiters_ straight away.
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void WorkerPool::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(tasks_);
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Dropped tasks are destroyed here, outside the lock: they may own sessions.
}

void WorkerPool::Run() {
  store::SetThreadWaiterLimit(databaseWaiters_.get());
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // An exception leaving the thread function would terminate the process, so it is logged and
    // the thread carries on.
    try {
      task();
    } catch (const std::exception& e) {
      spdlog::error("Failed to run worker task, err: {}", e.what());
    } catch (...) {
      spdlog::error("Failed to run worker task, err: unknown exception");
    }
  }
}

}  // namespace http
