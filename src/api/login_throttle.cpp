#include "api/login_throttle.hpp"

#include <algorithm>
#include <cstring>
#include <random>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "util/strings.hpp"

namespace api {
namespace {

// Slots a key may sit in, from its digest's position on; a lookup reads no more than these.
constexpr std::size_t kWindow = 8;

bool Forgotten(const auto& slot, LoginThrottle::Clock::time_point now, std::chrono::seconds forgetAfter) {
  return !slot.used || std::max(slot.lastActive, slot.blockedUntil) + forgetAfter <= now;
}

std::chrono::seconds CeilSeconds(LoginThrottle::Clock::duration d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d);
  return s.count() > 0 ? s : std::chrono::seconds(0);
}

}  // namespace

LoginThrottle::Table::Table(std::size_t slots, int threshold_)
    : threshold(threshold_), slots_(std::max(slots, kWindow)) {}

std::size_t LoginThrottle::Table::Start(const Digest& key) const {
  std::uint64_t h = 0;
  std::memcpy(&h, key.data(), sizeof h);
  return static_cast<std::size_t>(h % slots_.size());
}

LoginThrottle::Slot* LoginThrottle::Table::Find(const Digest& key, Clock::time_point now,
                                                std::chrono::seconds forgetAfter) {
  std::size_t start = Start(key);
  for (std::size_t i = 0; i < kWindow; ++i) {
    Slot& s = slots_[(start + i) % slots_.size()];
    if (s.used && s.key == key) {
      if (Forgotten(s, now, forgetAfter)) {
        s = Slot{};
        return nullptr;
      }
      return &s;
    }
  }
  return nullptr;
}

LoginThrottle::Slot& LoginThrottle::Table::Take(const Digest& key, Clock::time_point now,
                                                std::chrono::seconds forgetAfter) {
  if (Slot* found = Find(key, now, forgetAfter)) return *found;
  std::size_t start = Start(key);
  Slot* victim = nullptr;
  for (std::size_t i = 0; i < kWindow; ++i) {
    Slot& s = slots_[(start + i) % slots_.size()];
    if (Forgotten(s, now, forgetAfter)) {
      victim = &s;
      break;
    }
    bool blocked = s.blockedUntil > now;
    if (victim == nullptr) {
      victim = &s;
      continue;
    }
    bool victimBlocked = victim->blockedUntil > now;
    // Prefer an unblocked slot, the least recently active; among blocked ones the one ending first.
    if (victimBlocked != blocked) {
      if (!blocked) victim = &s;
    } else if (blocked ? s.blockedUntil < victim->blockedUntil : s.lastActive < victim->lastActive) {
      victim = &s;
    }
  }
  *victim = Slot{};
  victim->key = key;
  victim->used = true;
  return *victim;
}

std::size_t LoginThrottle::Table::Entries(Clock::time_point now, std::chrono::seconds forgetAfter) const {
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return !Forgotten(s, now, forgetAfter); }));
}

LoginThrottle::LoginThrottle(LoginThrottleLimits limits)
    : limits_(limits), pairs_(limits.pairSlots, limits.pairFailures), addresses_(limits.addressSlots, limits.addressFailures) {
  if (RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) != 1) {
    // Not expected on Linux; a key from std::random_device still keeps slots hard to aim at.
    std::random_device rd;
    for (auto& b : secret_) b = static_cast<std::uint8_t>(rd());
  }
}

LoginThrottle::Digest LoginThrottle::KeyOf(char kind, std::string_view a, std::string_view b) const {
  // SHA-256 over key, kind and both parts with their lengths, so that no two pairs share an input.
  std::string input(reinterpret_cast<const char*>(secret_.data()), secret_.size());
  input.push_back(kind);
  for (std::string_view part : {a, b}) {
    std::uint64_t n = part.size();
    input.append(reinterpret_cast<const char*>(&n), sizeof n);
    input.append(part);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Digest d{};
  if (EVP_Digest(input.data(), input.size(), md, &len, EVP_sha256(), nullptr) == 1 && len >= d.size()) {
    std::memcpy(d.data(), md, d.size());
  } else {
    // Not expected; a plain hash keeps the throttle working rather than open.
    auto h = std::hash<std::string>{}(input);
    std::memcpy(d.data(), &h, sizeof h);
  }
  return d;
}

std::chrono::seconds LoginThrottle::BlockFor(int failures, int threshold) const {
  if (failures < threshold) return std::chrono::seconds(0);
  std::chrono::seconds block = limits_.firstBlock;
  for (int i = threshold; i < failures && block < limits_.maxBlock; ++i) block *= 2;
  return std::min(block, limits_.maxBlock);
}

std::chrono::seconds LoginThrottle::Fail(Table& table, const Digest& key, Clock::time_point now, int& failures) {
  Slot& s = table.Take(key, now, limits_.forgetAfter);
  // An attempt while blocked is refused before it can fail; a failure that raced past the
  // check is not counted twice.
  if (s.blockedUntil > now) {
    failures = s.failures;
    return std::chrono::seconds(0);
  }
  ++s.failures;
  s.lastActive = now;
  failures = s.failures;
  auto block = BlockFor(s.failures, table.threshold);
  if (block.count() > 0) s.blockedUntil = now + block;
  return block;
}

std::chrono::seconds LoginThrottle::RetryAfter(std::string_view account, std::string_view address,
                                               Clock::time_point now) {
  Digest pairKey = KeyOf('p', account, address);
  Digest addressKey = KeyOf('a', address, {});
  std::lock_guard lock(mu_);
  Clock::time_point until = now;
  if (Slot* s = pairs_.Find(pairKey, now, limits_.forgetAfter)) until = std::max(until, s->blockedUntil);
  if (Slot* s = addresses_.Find(addressKey, now, limits_.forgetAfter)) until = std::max(until, s->blockedUntil);
  return CeilSeconds(until - now);
}

LoginThrottle::FailureOutcome LoginThrottle::RecordFailure(std::string_view account, std::string_view address,
                                                           Clock::time_point now) {
  Digest pairKey = KeyOf('p', account, address);
  Digest addressKey = KeyOf('a', address, {});
  FailureOutcome out;
  std::lock_guard lock(mu_);
  out.pairBlockedFor = Fail(pairs_, pairKey, now, out.pairFailures);
  out.addressBlockedFor = Fail(addresses_, addressKey, now, out.addressFailures);
  return out;
}

void LoginThrottle::RecordSuccess(std::string_view account, std::string_view address, Clock::time_point now) {
  Digest pairKey = KeyOf('p', account, address);
  std::lock_guard lock(mu_);
  if (Slot* s = pairs_.Find(pairKey, now, limits_.forgetAfter)) *s = Slot{};
}

std::size_t LoginThrottle::PairEntries(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  return pairs_.Entries(now, limits_.forgetAfter);
}

std::size_t LoginThrottle::AddressEntries(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  return addresses_.Entries(now, limits_.forgetAfter);
}

LoginThrottle& SignInThrottle() {
  static LoginThrottle throttle;
  return throttle;
}

std::string NormalizedUserName(std::string_view name) {
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  return util::ToLower(name);
}

}  // namespace api
