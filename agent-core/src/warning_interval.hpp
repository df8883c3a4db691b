#pragma once
// A warning that a steady cause would repeat on every occasion, logged at most once per
// interval whichever thread meets the cause.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace agent_core {

class WarningInterval {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit WarningInterval(std::chrono::steady_clock::duration interval) : interval_(interval) {}

  // Whether the warning is logged now; counts the occasion either way. `*missed` receives the
  // occasions since the last logged one that were not logged.
  bool due(TimePoint now, uint64_t* missed = nullptr);

 private:
  std::chrono::steady_clock::duration interval_;
  std::mutex mutex_;
  std::optional<TimePoint> last_;
  uint64_t missed_ = 0;
};

}  // namespace agent_core
