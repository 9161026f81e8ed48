#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "http/io_loop.hpp"
#include "util/answer_expected.hpp"

namespace {
namespace net = boost::asio;
using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(IoLoopSpinWindow, GrowsOnShortWaitsAndClosesOnLongOnes) {
  http::SpinWindow w(microseconds(1000));
  EXPECT_EQ(w.Current(), microseconds(0));
  struct Step {
    microseconds waited;
    microseconds after;
  };
  const Step steps[] = {
      {microseconds(120), microseconds(50)},   {microseconds(120), microseconds(100)},
      {microseconds(300), microseconds(200)},  {microseconds(1000), microseconds(400)},  // the longest still counts
      {microseconds(10), microseconds(800)},   {microseconds(10), microseconds(1000)},
      {microseconds(10), microseconds(1000)},  {microseconds(1001), microseconds(500)},
      {milliseconds(30), microseconds(250)},   {milliseconds(30), microseconds(125)},
      {milliseconds(30), microseconds(62)},    {milliseconds(30), microseconds(0)},  // below the first length: closed
      {milliseconds(30), microseconds(0)},     {microseconds(5), microseconds(50)},
  };
  for (const auto& s : steps) {
    w.Waited(s.waited);
    EXPECT_EQ(w.Current(), s.after) << "after a wait of " << s.waited.count() << " us";
  }

  http::SpinWindow off(microseconds(0));
  off.Waited(microseconds(1));
  EXPECT_EQ(off.Current(), microseconds(0));
}

TEST(IoLoopSpinWindow, SettingFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    microseconds want;
  };
  const Case cases[] = {
      {nullptr, http::kIoSpinDefault}, {"0", microseconds(0)},          {"250", microseconds(250)},
      {"100000", microseconds(100000)}, {"100001", http::kIoSpinDefault}, {"-5", http::kIoSpinDefault},
      {"abc", http::kIoSpinDefault},    {"", http::kIoSpinDefault},       {"12us", http::kIoSpinDefault},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv(http::kIoSpinEnv);
    } else {
      ::setenv(http::kIoSpinEnv, c.value, 1);
    }
    EXPECT_EQ(http::IoSpinFromEnvironment(), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv(http::kIoSpinEnv);
}

// An IO thread running RunIoLoop, with its CPU time readable from outside.
class LoopThread {
 public:
  LoopThread(microseconds spin, std::size_t spinners)
      : guard_(net::make_work_guard(ctx_)), thread_([this, spin, spinners] { http::RunIoLoop(ctx_, spin, spinners); }) {
    pthread_getcpuclockid(thread_.native_handle(), &clock_);
  }
  ~LoopThread() { Stop(); }

  milliseconds Cpu() const {
    timespec ts{};
    clock_gettime(clock_, &ts);
    return std::chrono::duration_cast<milliseconds>(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
  template <class F>
  void Post(F f) {
    net::post(ctx_, std::move(f));
  }
  // Posts and waits until it ran on the loop's thread.
  template <class F>
  void Run(F f) {
    std::atomic<bool> done{false};
    Post([&] {
      f();
      done = true;
    });
    while (!done) std::this_thread::sleep_for(microseconds(100));
  }
  void Stop() {
    guard_.reset();
    ctx_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool Joinable() const { return thread_.joinable(); }

 private:
  net::io_context ctx_{1};
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::thread thread_;
  clockid_t clock_{};
};

// Posts to the loop every 100 us for a while, so that its waits are short and its window opens.
void Busy(LoopThread& loop, milliseconds howLong) {
  auto until = std::chrono::steady_clock::now() + howLong;
  while (std::chrono::steady_clock::now() < until) {
    loop.Post([] {});
    std::this_thread::sleep_for(microseconds(100));
  }
}

TEST(IoLoop, RunsEveryHandlerAndStops) {
  LoopThread loop(microseconds(1000), 1);
  std::atomic<int> ran{0};
  for (int i = 0; i < 1000; ++i) loop.Post([&] { ++ran; });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ran < 1000 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(ran, 1000);
  loop.Stop();
  EXPECT_FALSE(loop.Joinable());
}

// The most IO threads seen spinning at once over the period (sampled every few microseconds).
std::size_t MostSpinning(milliseconds period) {
  std::size_t most = 0;
  auto until = std::chrono::steady_clock::now() + period;
  while (std::chrono::steady_clock::now() < until) {
    most = std::max(most, http::SpinningNow());
    std::this_thread::sleep_for(microseconds(20));
  }
  return most;
}

TEST(IoLoop, SpinsOnlyWhileAnAnswerIsExpectedAndStopsWhileSpinning) {
  LoopThread loop(microseconds(100000), 1);  // a long window, so that a spin is easy to see

  // Waiting only for new work: short waits open no window, the thread sleeps between them.
  Busy(loop, milliseconds(100));
  auto before = loop.Cpu();
  EXPECT_EQ(MostSpinning(milliseconds(300)), 0u);
  EXPECT_LT((loop.Cpu() - before).count(), 30) << "an idle loop burnt CPU";

  // An answer expected on the loop's thread: after short waits the thread spins for the window.
  std::unique_ptr<util::AnswerExpected> expecting;
  loop.Run([&] { expecting = std::make_unique<util::AnswerExpected>(); });
  Busy(loop, milliseconds(100));
  EXPECT_EQ(MostSpinning(milliseconds(50)), 1u) << "the loop did not spin while an answer was expected";

  // A stop while it spins ends the loop.
  loop.Stop();
  EXPECT_FALSE(loop.Joinable());
  EXPECT_EQ(http::SpinningNow(), 0u);
}

TEST(IoLoop, LongWaitsCloseTheWindowAndNoMoreThanTheAllowedThreadsSpin) {
  {
    LoopThread loop(microseconds(2000), 4);
    std::unique_ptr<util::AnswerExpected> expecting;
    loop.Run([&] { expecting = std::make_unique<util::AnswerExpected>(); });
    Busy(loop, milliseconds(50));
    for (int i = 0; i < 8; ++i) {  // waits of 10 ms halve 2 ms down to closed
      std::this_thread::sleep_for(milliseconds(10));
      loop.Post([] {});
    }
    std::this_thread::sleep_for(milliseconds(20));
    auto before = loop.Cpu();
    EXPECT_EQ(MostSpinning(milliseconds(300)), 0u) << "the window stayed open after long waits";
    EXPECT_LT((loop.Cpu() - before).count(), 30);
    loop.Run([&] { expecting.reset(); });
  }
  // Three loops that would all spin, with room for two.
  LoopThread a(microseconds(100000), 2), b(microseconds(100000), 2), c(microseconds(100000), 2);
  LoopThread* loops[] = {&a, &b, &c};
  std::unique_ptr<util::AnswerExpected> expecting[3];
  for (int i = 0; i < 3; ++i) loops[i]->Run([&, i] { expecting[i] = std::make_unique<util::AnswerExpected>(); });
  auto until = std::chrono::steady_clock::now() + milliseconds(100);
  while (std::chrono::steady_clock::now() < until) {
    for (auto* l : loops) l->Post([] {});
    std::this_thread::sleep_for(microseconds(100));
  }
  EXPECT_EQ(MostSpinning(milliseconds(80)), 2u);
  for (int i = 0; i < 3; ++i) loops[i]->Run([&, i] { expecting[i].reset(); });
}

}  // namespace
