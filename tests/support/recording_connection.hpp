#pragma once
// Realtime connections without a socket, for tests that look at what the fan-out sent a client:
// RecordingConnection keeps every text frame parsed; RawConnection keeps the frames as queued
// (the very buffers, so sharing between clients shows) and the close codes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "realtime/socket_client.hpp"

namespace test_support {

class RecordingConnection final : public realtime::Connection {
 public:
  util::Status QueueText(std::shared_ptr<const std::string> frame) override {
    std::lock_guard lock(mu_);
    frames_.push_back(nlohmann::json::parse(*frame));
    return {};
  }
  util::Status QueueClose(std::uint16_t) override { return {}; }

  std::vector<nlohmann::json> Frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // The Cmd of each frame, in order.
  std::vector<int> Cmds() const {
    std::vector<int> out;
    for (const auto& f : Frames()) out.push_back(f["Cmd"].get<int>());
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    frames_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::json> frames_;
};

// When given a batch queue (UseBatch), the connection reports it like a WebSocket session does,
// and counts the frames queued on it one by one, outside the batch.
class RawConnection final : public realtime::Connection {
 public:
  util::Status QueueText(std::shared_ptr<const std::string> frame) override {
    std::lock_guard lock(mu_);
    ++singleSends_;
    frames_.push_back(std::move(frame));
    return {};
  }
  realtime::BatchQueue* Batch() override { return batch_; }
  void UseBatch(realtime::BatchQueue* batch) { batch_ = batch; }
  // A frame handed over in a batch.
  void Deliver(std::shared_ptr<const std::string> frame) {
    std::lock_guard lock(mu_);
    frames_.push_back(std::move(frame));
  }
  std::size_t SingleSends() const {
    std::lock_guard lock(mu_);
    return singleSends_;
  }
  util::Status QueueClose(std::uint16_t code) override {
    std::lock_guard lock(mu_);
    closes_.push_back(code);
    return {};
  }

  std::vector<std::shared_ptr<const std::string>> Buffers() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& f : Buffers()) out.push_back(*f);
    return out;
  }
  std::vector<std::uint16_t> Closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    frames_.clear();
    closes_.clear();
    singleSends_ = 0;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const std::string>> frames_;
  std::vector<std::uint16_t> closes_;
  std::size_t singleSends_ = 0;
  realtime::BatchQueue* batch_ = nullptr;
};

// Stands in for one IO thread's batch queue of RawConnections: counts the hand-offs.
class CountingBatch final : public realtime::BatchQueue {
 public:
  void QueueTextToAll(std::vector<std::shared_ptr<realtime::Connection>> conns,
                      std::shared_ptr<const std::string> frame) override {
    {
      std::lock_guard lock(mu_);
      ++handoffs_;
    }
    for (auto& conn : conns) static_cast<RawConnection&>(*conn).Deliver(frame);
  }
  std::size_t Handoffs() const {
    std::lock_guard lock(mu_);
    return handoffs_;
  }

 private:
  mutable std::mutex mu_;
  std::size_t handoffs_ = 0;
};

}  // namespace test_support
