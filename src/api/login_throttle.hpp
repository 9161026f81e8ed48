#pragma once
// Throttling of password guessing at sign-in.
//
// Two counters of failed sign-ins, each in a fixed-size table:
// - per account and client address: the 5th failure blocks the pair;
// - per client address alone, over all names: the 20th failure blocks the address, so that one
//   address trying many names is slowed as well.
// A block lasts 30 s, and each further failure after it ends blocks again for twice as long, up
// to 15 minutes. While blocked, every attempt is refused before the password is checked, the
// right password included, and is not counted. A successful sign-in clears its pair's counter
// (not the address's: one valid account must not reset an address's spraying); counters are
// forgotten an hour after their last failure or block.
//
// The tables never grow: keys are stored as keyed digests (a per-process random key, so that
// nobody can aim names at one slot), each key may sit in a small window of slots, and a new key
// takes a free or forgotten slot of its window, else the one least recently active that is not
// blocked, else the one whose block ends first. All members are thread-safe.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace api {

struct LoginThrottleLimits {
  int pairFailures = 5;
  int addressFailures = 20;
  std::chrono::seconds firstBlock{30};
  std::chrono::seconds maxBlock{15 * 60};
  std::chrono::seconds forgetAfter{60 * 60};
  std::size_t pairSlots = 4096;
  std::size_t addressSlots = 1024;
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // What a failure changed: a counter that became blocked with it, and for how long.
  struct FailureOutcome {
    int pairFailures = 0;
    int addressFailures = 0;
    std::chrono::seconds pairBlockedFor{0};     // 0: the pair did not become blocked
    std::chrono::seconds addressBlockedFor{0};  // 0: the address did not become blocked
  };

  explicit LoginThrottle(LoginThrottleLimits limits = {});

  // Seconds until an attempt for `account` from `address` may be tried (rounded up); 0 when it
  // may be tried now.
  std::chrono::seconds RetryAfter(std::string_view account, std::string_view address, Clock::time_point now);
  FailureOutcome RecordFailure(std::string_view account, std::string_view address, Clock::time_point now);
  void RecordSuccess(std::string_view account, std::string_view address, Clock::time_point now);

  // Slots in use (not forgotten) in the two tables; for tests of the bounds.
  std::size_t PairEntries(Clock::time_point now) const;
  std::size_t AddressEntries(Clock::time_point now) const;

 private:
  using Digest = std::array<std::uint8_t, 16>;
  struct Slot {
    Digest key{};
    bool used = false;
    int failures = 0;
    Clock::time_point lastActive{};    // the last failure
    Clock::time_point blockedUntil{};  // in the past when not blocked
  };
  class Table {
   public:
    Table(std::size_t slots, int threshold);
    // The slot holding `key`, or nullptr.
    Slot* Find(const Digest& key, Clock::time_point now, std::chrono::seconds forgetAfter);
    // The slot holding `key`, taking one (see the header comment) when there is none.
    Slot& Take(const Digest& key, Clock::time_point now, std::chrono::seconds forgetAfter);
    std::size_t Entries(Clock::time_point now, std::chrono::seconds forgetAfter) const;
    int threshold;

   private:
    std::size_t Start(const Digest& key) const;
    std::vector<Slot> slots_;
  };

  Digest KeyOf(char kind, std::string_view a, std::string_view b) const;
  std::chrono::seconds BlockFor(int failures, int threshold) const;
  std::chrono::seconds Fail(Table& table, const Digest& key, Clock::time_point now, int& failures);

  const LoginThrottleLimits limits_;
  std::array<std::uint8_t, 32> secret_{};  // key of the digests, drawn once
  mutable std::mutex mu_;
  Table pairs_;      // guarded by mu_
  Table addresses_;  // guarded by mu_
};

// The server's throttle, shared by every sign-in.
LoginThrottle& SignInThrottle();

// The pair key of a user name that finds no account: folded as the sign-in lookup compares
// names (letter case ignored, trailing spaces ignored). A name that finds an account is keyed
// by the account's id instead, so every spelling the lookup accepts counts as one.
std::string NormalizedUserName(std::string_view name);

}  // namespace api
