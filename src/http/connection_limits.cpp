/*
 * Counts open connections and reserved body bytes, and ties each count to a movable handle that
 * gives it back. Admit and Take first release what the handle held, then add to an atomic total
 * and undo the addition if it passes the cap. Handles keep a plain pointer to their counter, so
 * the counter must outlive them.
 */
#include "http/connection_limits.hpp"

#include <cstring>
#include <utility>

namespace http {

AddressKey AddressKeyFromV4(std::uint32_t hostOrder) {
  AddressKey key{};
  key[10] = 0xff;
  key[11] = 0xff;
  // Most significant byte first: 0x01020304 fills key[12] to key[15] with 1, 2, 3, 4.
  key[12] = static_cast<std::uint8_t>(hostOrder >> 24);
  key[13] = static_cast<std::uint8_t>(hostOrder >> 16);
  key[14] = static_cast<std::uint8_t>(hostOrder >> 8);
  key[15] = static_cast<std::uint8_t>(hostOrder);
  return key;
}

std::size_t ConnectionLimits::KeyHash::operator()(const AddressKey& k) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, k.data(), 8);
  std::memcpy(&b, k.data() + 8, 8);
  std::uint64_t h = (a ^ (b * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL;
  // Multiplication carries only upwards, so the high half is folded into the low bits, which
  // choose the shard.
  return static_cast<std::size_t>(h ^ (h >> 32));
}

ConnectionLimits::ConnectionLimits(std::size_t maxTotal, std::size_t maxPerAddress)
    : maxTotal_(maxTotal), maxPerAddress_(maxPerAddress) {}

ConnectionLimits::Shard& ConnectionLimits::ShardOf(const AddressKey& address) const {
  return shards_[KeyHash{}(address) % kShards];
}

ConnectionLimits::Admission ConnectionLimits::Admit(const AddressKey& address, Slot& slot) {
  slot.Release();
  // Adding before checking keeps two racing calls from both taking the last place: with a cap of 2
  // and 2 open, before is 2 and the addition is undone.
  std::size_t before = total_.fetch_add(1, std::memory_order_relaxed);
  if (maxTotal_ != 0 && before >= maxTotal_) {
    total_.fetch_sub(1, std::memory_order_relaxed);
    return Admission::kOverTotal;
  }
  // The slot owns its place in the total from here on, so the later returns need no undo;
  // countsAddress_ stays false until the address is counted too.
  slot.limits_ = this;
  slot.address_ = address;
  slot.countsAddress_ = false;
  if (maxPerAddress_ == 0) return Admission::kAdmitted;
  Shard& shard = ShardOf(address);
  std::lock_guard lock(shard.mu);
  // A new address starts at 0 here. The cap is at least 1 at this point, so the entry is raised
  // under the same lock and no zero entry stays behind.
  std::size_t& count = shard.counts[address];
  if (count >= maxPerAddress_) return Admission::kOverAddress;
  ++count;
  slot.countsAddress_ = true;
  return Admission::kAdmitted;
}

std::size_t ConnectionLimits::OfAddress(const AddressKey& address) const {
  Shard& shard = ShardOf(address);
  std::lock_guard lock(shard.mu);
  auto it = shard.counts.find(address);
  return it == shard.counts.end() ? 0 : it->second;
}

void ConnectionLimits::ReleaseOne(const AddressKey& address, bool countsAddress) {
  if (countsAddress) {
    Shard& shard = ShardOf(address);
    std::lock_guard lock(shard.mu);
    auto it = shard.counts.find(address);
    // Erasing at zero keeps the map limited to addresses with open connections.
    if (it != shard.counts.end() && --it->second == 0) shard.counts.erase(it);
  }
  total_.fetch_sub(1, std::memory_order_relaxed);
}

ConnectionLimits::Slot::Slot(Slot&& other) noexcept
    : limits_(std::exchange(other.limits_, nullptr)), address_(other.address_), countsAddress_(other.countsAddress_) {}

ConnectionLimits::Slot& ConnectionLimits::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Release();
    limits_ = std::exchange(other.limits_, nullptr);
    address_ = other.address_;
    countsAddress_ = other.countsAddress_;
  }
  return *this;
}

void ConnectionLimits::Slot::Release() {
  if (limits_ == nullptr) return;
  // Clearing the pointer first makes a second Release, such as the destructor's, do nothing.
  std::exchange(limits_, nullptr)->ReleaseOne(address_, countsAddress_);
}

BodyBudget::Share& BodyBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = other.bytes_;
  }
  return *this;
}

void BodyBudget::Share::Release() {
  if (budget_ == nullptr) return;
  std::exchange(budget_, nullptr)->used_.fetch_sub(bytes_, std::memory_order_relaxed);
}

bool BodyBudget::Take(std::size_t bytes, Share& share) {
  share.Release();
  std::size_t before = used_.fetch_add(bytes, std::memory_order_relaxed);
  // The second test catches a sum that wrapped past the largest size_t and so looks small.
  if (before + bytes > max_ || before + bytes < before) {
    used_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  share.budget_ = this;
  share.bytes_ = bytes;
  return true;
}

}  // namespace http
