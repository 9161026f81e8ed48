#pragma once
// Caps on open connections: in all and per client address. Admitting and releasing one is an
// atomic counter and, for the address, a short lock of one shard out of many, so the accept path
// stays cheap under many connections.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace http {

// A client address as 16 bytes (an IPv4 address in its IPv4-mapped IPv6 form).
using AddressKey = std::array<std::uint8_t, 16>;
AddressKey AddressKeyFromV4(std::uint32_t hostOrder);

class ConnectionLimits {
 public:
  // 0 as a cap means no cap.
  ConnectionLimits(std::size_t maxTotal, std::size_t maxPerAddress);
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  // One admitted connection; its counts are released when it goes (movable, not copyable).
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Release(); }
    void Release();
    bool Held() const { return limits_ != nullptr; }

   private:
    friend class ConnectionLimits;
    ConnectionLimits* limits_ = nullptr;
    AddressKey address_{};
    bool countsAddress_ = false;
  };

  enum class Admission {
    kAdmitted,     // within both caps: serve it
    kOverAddress,  // the address has its share: answer 503; the slot holds a place in all meanwhile
    kOverTotal,    // every place is taken: close at once; no slot
  };
  Admission Admit(const AddressKey& address, Slot& slot);

  std::size_t Total() const { return total_.load(std::memory_order_relaxed); }
  std::size_t OfAddress(const AddressKey& address) const;
  std::size_t MaxTotal() const { return maxTotal_; }
  std::size_t MaxPerAddress() const { return maxPerAddress_; }

 private:
  struct KeyHash {
    std::size_t operator()(const AddressKey& k) const noexcept;
  };
  static constexpr std::size_t kShards = 32;
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<AddressKey, std::size_t, KeyHash> counts;  // guarded by mu; no zero entries
  };
  Shard& ShardOf(const AddressKey& address) const;
  void ReleaseOne(const AddressKey& address, bool countsAddress);

  const std::size_t maxTotal_;
  const std::size_t maxPerAddress_;
  std::atomic<std::size_t> total_{0};
  mutable std::array<Shard, kShards> shards_;
};

// Memory reserved for request bodies being read or handled, all connections together.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t maxBytes) : max_(maxBytes) {}

  // A reservation of bytes, given back when it goes.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { Release(); }
    void Release();

   private:
    friend class BodyBudget;
    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // False (and nothing reserved) when `bytes` more would pass the budget.
  bool Take(std::size_t bytes, Share& share);
  std::size_t InUse() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t max_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace http
