/*
 * Drives an io_context on the calling thread by mixing non-blocking polls, short busy waits and
 * blocking sleeps. Ready handlers run first; the thread spins only when there are none and an
 * answer is expected. A failed spin and the sleep after it are timed as one wait, which sets the
 * length of the next spin. The count of spinning threads is shared by the process, while each
 * window belongs to one call of the loop.
 */
#include "http/io_loop.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "util/answer_expected.hpp"

namespace http {

std::chrono::microseconds IoSpinFromEnvironment() {
  const char* env = std::getenv(kIoSpinEnv);
  if (env == nullptr) return kIoSpinDefault;
  std::string_view text(env);
  long long us = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), us);
  // Text left over after the number also gives the default, so "500ms" is refused, as is an empty
  // value.
  if (ec != std::errc() || end != text.data() + text.size() || us < 0 || us > 100000) return kIoSpinDefault;
  return std::chrono::microseconds(us);
}

void SpinWindow::Waited(std::chrono::nanoseconds waited) {
  if (longest_.count() <= 0) return;
  if (waited <= longest_) {
    // With a longest spin of 1000 the window goes 0, 50, 100, 200, 400, 800, 1000.
    current_ = std::min(longest_, std::max(kFirst, current_ * 2));
  } else {
    current_ /= 2;
    if (current_ < kFirst) current_ = std::chrono::microseconds(0);
  }
}

std::size_t DefaultSpinners() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

namespace {

// IO threads of the process spinning right now.
std::atomic<std::size_t> spinning{0};

// Spins for up to `window` while nothing is ready; true when something ran meanwhile.
bool Spin(boost::asio::io_context& ctx, std::chrono::microseconds window, std::size_t spinners) {
  if (window.count() <= 0) return false;
  // Counting itself in before comparing keeps two threads from both taking the last place; a
  // thread over the limit takes its count back.
  if (spinning.fetch_add(1, std::memory_order_relaxed) >= spinners) {
    spinning.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  bool ran = false;
  auto until = std::chrono::steady_clock::now() + window;
  while (!ctx.stopped() && std::chrono::steady_clock::now() < until) {
    if (ctx.poll() > 0) {
      ran = true;
      break;
    }
  }
  spinning.fetch_sub(1, std::memory_order_relaxed);
  return ran;
}

}  // namespace

std::size_t SpinningNow() { return spinning.load(std::memory_order_relaxed); }

void RunIoLoop(boost::asio::io_context& ctx, std::chrono::microseconds longestSpin, std::size_t spinners) {
  if (longestSpin.count() <= 0 || spinners == 0) {
    ctx.run();
    return;
  }
  SpinWindow window(longestSpin);
  while (!ctx.stopped()) {
    if (ctx.poll() > 0) continue;
    if (!util::AnswerExpected::Open()) {
      if (ctx.run_one() == 0) break;  // stopped
      continue;
    }
    auto idleSince = std::chrono::steady_clock::now();
    // Work found while spinning leaves the window unchanged; only a wait that ended in a sleep
    // adjusts it.
    if (Spin(ctx, window.Current(), spinners)) continue;
    if (ctx.run_one() == 0) break;
    window.Waited(std::chrono::steady_clock::now() - idleSince);
  }
}

}  // namespace http
