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
// spaced on its own. Names not seen for an interval are forgotten on the first call an interval
// after the last sweep, whatever name it brings, so the names held are those of the last two
// intervals at most; beyond kMaxNames of them, new names share one spacing, so that neither the
// names held nor the lines logged grow with the names an outside party can make.
class WarningIntervals {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr size_t kMaxNames = 4096;

  explicit WarningIntervals(std::chrono::steady_clock::duration interval) : interval_(interval) {}

  // Whether the warning named `cause` is logged now.
  bool due(const std::string& cause, TimePoint now);

  // The names remembered at present.
  size_t held() const;

 private:
  bool spaced(TimePoint& last, TimePoint now) const;

  std::chrono::steady_clock::duration interval_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, TimePoint> last_;
  std::optional<TimePoint> last_sweep_;
  // The one spacing of the names that came while kMaxNames were held.
  std::optional<TimePoint> overflow_;
};

}  // namespace agent_core
