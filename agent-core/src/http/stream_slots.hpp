#pragma once
// The share of the connection bound that long-lived responses (event streams, exports) may hold:
// half of it, so that the other half stays for short requests. At the bound, waiting connections
// make room and busy short requests end soon, so a new short request finds a place however many
// streams run. No wire library here.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "base/warning_interval.hpp"
#include "http/place.hpp"

namespace agent_core::http {

class StreamPlaces {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Claim {
    Place place;        // empty when refused: the share is taken
    bool warn = false;  // refused, and no such warning went out within the last minute
  };

  // http/descriptor_shares.hpp's stream share of `connection_bound`. `when_streams_end` runs, on
  // the thread that gave it back, each time the last place held is given back.
  explicit StreamPlaces(std::size_t connection_bound, Clock clock = std::chrono::steady_clock::now,
                        std::function<void()> when_streams_end = {});
  StreamPlaces(const StreamPlaces&) = delete;
  StreamPlaces& operator=(const StreamPlaces&) = delete;

  Claim take();

  std::size_t share() const { return share_; }
  std::size_t held() const { return held_->load(); }

 private:
  const std::size_t share_;
  const Clock clock_;
  // Shared with the places handed out, which may outlive this.
  const std::shared_ptr<std::atomic<std::size_t>> held_;
  const std::shared_ptr<const std::function<void()>> when_streams_end_;
  std::mutex mutex_;
  WarningInterval warning_{std::chrono::minutes(1)};
};

}  // namespace agent_core::http
