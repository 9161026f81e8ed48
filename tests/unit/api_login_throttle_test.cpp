// The sign-in throttle on its own, with a clock of the test's: block lengths and their
// doubling, what clears and what keeps a count, the per-address count over many names, the
// fixed bounds of its tables under a flood of names, and concurrent use.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/login_throttle.hpp"

namespace {

using namespace std::chrono_literals;
using api::LoginThrottle;
using Clock = LoginThrottle::Clock;

const Clock::time_point kStart = Clock::time_point{} + 1000h;

TEST(ApiLoginThrottle, BlocksAfterFiveAndDoublesUpToFifteenMinutes) {
  LoginThrottle t;
  auto now = kStart;
  for (int i = 1; i <= 4; ++i) {
    auto out = t.RecordFailure("id:u", "10.0.0.1", now);
    EXPECT_EQ(out.pairFailures, i);
    EXPECT_EQ(out.pairBlockedFor, 0s);
    EXPECT_EQ(t.RetryAfter("id:u", "10.0.0.1", now), 0s);
    now += 1s;
  }
  const std::vector<std::chrono::seconds> blocks = {30s, 60s, 120s, 240s, 480s, 900s, 900s};
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    auto out = t.RecordFailure("id:u", "10.0.0.1", now);
    EXPECT_EQ(out.pairBlockedFor, blocks[i]);
    EXPECT_EQ(t.RetryAfter("id:u", "10.0.0.1", now), blocks[i]);
    EXPECT_EQ(t.RetryAfter("id:u", "10.0.0.1", now + blocks[i] - 1500ms), 2s);  // rounded up
    // A failure that raced past the check while blocked is not counted.
    EXPECT_EQ(t.RecordFailure("id:u", "10.0.0.1", now + 1s).pairBlockedFor, 0s);
    now += blocks[i];
    EXPECT_EQ(t.RetryAfter("id:u", "10.0.0.1", now), 0s);
  }
  // Other pairs are not affected.
  EXPECT_EQ(t.RetryAfter("id:u", "10.0.0.2", now - 1s), 0s);
  EXPECT_EQ(t.RetryAfter("id:v", "10.0.0.1", now - 1s), 0s);
}

TEST(ApiLoginThrottle, SuccessAndTimeClearThePair) {
  LoginThrottle t;
  auto now = kStart;
  for (int i = 0; i < 4; ++i) t.RecordFailure("id:u", "a", now);
  t.RecordSuccess("id:u", "a", now);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(t.RecordFailure("id:u", "a", now).pairBlockedFor, 0s);
  EXPECT_EQ(t.RecordFailure("id:u", "a", now).pairBlockedFor, 30s);

  // An hour after the block ended the count starts again from nothing.
  now += 30s + 1h;
  EXPECT_EQ(t.RecordFailure("id:u", "a", now).pairFailures, 1);
}

TEST(ApiLoginThrottle, AddressBlocksAfterTwentyOverAnyNamesAndSuccessDoesNotClearIt) {
  LoginThrottle t;
  auto now = kStart;
  for (int i = 1; i <= 19; ++i) {
    auto out = t.RecordFailure("name:n" + std::to_string(i), "10.0.0.9", now);
    EXPECT_EQ(out.addressFailures, i);
    EXPECT_EQ(out.addressBlockedFor, 0s);
  }
  t.RecordSuccess("id:mine", "10.0.0.9", now);  // one known account must not reset the spraying
  auto out = t.RecordFailure("name:n20", "10.0.0.9", now);
  EXPECT_EQ(out.addressFailures, 20);
  EXPECT_EQ(out.addressBlockedFor, 30s);
  EXPECT_EQ(out.pairBlockedFor, 0s);
  EXPECT_EQ(t.RetryAfter("id:mine", "10.0.0.9", now), 30s);
  EXPECT_EQ(t.RetryAfter("id:mine", "10.0.0.10", now), 0s);
}

TEST(ApiLoginThrottle, TablesStayBoundedAndKeepBlockedEntriesUnderAFlood) {
  api::LoginThrottleLimits limits;
  limits.pairSlots = 64;
  limits.addressSlots = 16;
  LoginThrottle t(limits);
  auto now = kStart;
  for (int i = 0; i < 5; ++i) t.RecordFailure("id:victim", "10.0.0.1", now);
  ASSERT_EQ(t.RetryAfter("id:victim", "10.0.0.1", now), 30s);

  for (int i = 0; i < 20000; ++i) {
    t.RecordFailure("name:flood" + std::to_string(i), "10.1." + std::to_string(i % 250) + "." + std::to_string(i / 250),
                    now + std::chrono::milliseconds(i));
  }
  auto later = now + 20s;
  EXPECT_LE(t.PairEntries(later), 64u);
  EXPECT_LE(t.AddressEntries(later), 16u);
  // Unblocked entries are evicted first, so the flood did not wipe the block.
  EXPECT_EQ(t.RetryAfter("id:victim", "10.0.0.1", later), 10s);
}

TEST(ApiLoginThrottle, ConcurrentFailuresAreCountedOnce) {
  LoginThrottle t;
  std::atomic<int> blockedTransitions{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < 8; ++n) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < 200; ++i) {
        auto out = t.RecordFailure("id:shared", "10.0.0.1", kStart);
        if (out.pairBlockedFor > 0s) ++blockedTransitions;
        t.RecordFailure("id:t" + std::to_string(n), "10.0.0." + std::to_string(n + 2), kStart);
        (void)t.RetryAfter("id:shared", "10.0.0.1", kStart);
      }
    });
  }
  for (auto& th : threads) th.join();
  // At one instant the pair blocks exactly once; every later failure met the block.
  EXPECT_EQ(blockedTransitions.load(), 1);
  EXPECT_EQ(t.RetryAfter("id:shared", "10.0.0.1", kStart), 30s);
}

TEST(ApiLoginThrottle, NamesAreFoldedAsTheLookupComparesThem) {
  EXPECT_EQ(api::NormalizedUserName("Admin"), "admin");
  EXPECT_EQ(api::NormalizedUserName("ADMIN   "), "admin");
  EXPECT_EQ(api::NormalizedUserName(" admin"), " admin");  // leading spaces count in the lookup
}

}  // namespace
