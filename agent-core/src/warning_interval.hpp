#pragma once
// A warning that a steady cause would repeat on every occasion, logged at most once per
// interval whichever thread meets the cause.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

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

// The same for warnings whose cause has a name (a path and what is wrong with it): each name is
// spaced on its own. Names not seen for an interval are forgotten as new ones come, so the names
// held are those of about one interval.
class WarningIntervals {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit WarningIntervals(std::chrono::steady_clock::duration interval) : interval_(interval) {}

  // Whether the warning named `cause` is logged now.
  bool due(const std::string& cause, TimePoint now);

 private:
  static constexpr size_t kFirstSweep = 1024;
  std::chrono::steady_clock::duration interval_;
  std::mutex mutex_;
  std::unordered_map<std::string, TimePoint> last_;
  size_t sweep_at_ = kFirstSweep;
};

}  // namespace agent_core
