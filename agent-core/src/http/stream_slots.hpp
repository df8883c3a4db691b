#pragma once
// The share of the connection bound that long-lived (streamed) responses may hold, so that the
// rest stays for short requests however many streams run. No wire library here.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "base/warning_interval.hpp"
#include "http/admission_slot.hpp"

namespace agent_core::http {

class StreamSlots {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Claim {
    AdmissionSlot slot;  // empty when refused: the share is taken
    bool warn = false;   // refused, and no such warning went out within the last minute
  };

  // http/descriptor_shares.hpp's stream share of `connection_bound`. `when_streams_end` runs, on
  // the thread that gave it back, each time the last slot held is given back.
  explicit StreamSlots(std::size_t connection_bound, Clock clock = std::chrono::steady_clock::now,
                       std::function<void()> when_streams_end = {});
  StreamSlots(const StreamSlots&) = delete;
  StreamSlots& operator=(const StreamSlots&) = delete;

  Claim take();

  std::size_t share() const { return share_; }
  std::size_t held() const { return held_->load(); }

 private:
  const std::size_t share_;
  const Clock clock_;
  // Shared with the slots handed out, which may outlive this.
  const std::shared_ptr<std::atomic<std::size_t>> held_;
  const std::shared_ptr<const std::function<void()>> when_streams_end_;
  std::mutex mutex_;
  WarningInterval warning_{std::chrono::minutes(1)};
};

}  // namespace agent_core::http
