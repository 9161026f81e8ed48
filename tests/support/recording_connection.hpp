#pragma once
// A realtime connection without a socket: it keeps every text frame queued for it, parsed, so
// tests can see what the fan-out sent a client.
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

}  // namespace test_support
