/*
 * Rate-limits repeated warnings under a mutex. WarningInterval spaces a single cause and counts
 * the occasions it suppressed. WarningIntervals spaces named causes separately and sweeps stale
 * names at most once per interval. Past kMaxNames held names, new names share the single overflow_
 * timestamp.
 */
#include "base/warning_interval.hpp"

#include <unordered_map>

namespace agent_core {

bool WarningInterval::due(TimePoint now, uint64_t* missed) {
  std::lock_guard<std::mutex> lock(mutex_);
  // With a 10 s interval and calls at 0, 3, 7 and 12 s, the calls at 0 and 12 are logged. The call
  // at 12 reports missed = 2.
  if (last_ && now - *last_ < interval_) {
    ++missed_;
    return false;
  }
  last_ = now;
  // The missed count is reported only when an occasion is logged, then reset for the next
  // interval.
  if (missed != nullptr) *missed = missed_;
  missed_ = 0;
  return true;
}

bool WarningIntervals::spaced(TimePoint& last, TimePoint now) const {
  if (now - last < interval_) return false;
  last = now;
  return true;
}

bool WarningIntervals::due(const std::string& cause, TimePoint now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // At most one sweep per interval: its cost is spread over the calls of a whole interval.
  if (!last_sweep_ || now - *last_sweep_ >= interval_) {
    // Drops names whose last logged time is an interval or more old. Their next occurrence then
    // counts as new and is logged at once.
    std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= interval_; });
    if (overflow_ && now - *overflow_ >= interval_) overflow_.reset();
    last_sweep_ = now;
  }
  if (auto it = last_.find(cause); it != last_.end()) return spaced(it->second, now);
  // A new name is logged immediately only while fewer than kMaxNames are held.
  if (last_.size() < kMaxNames) {
    last_.emplace(cause, now);
    return true;
  }
  // The first name past the cap is logged at once; later ones share overflow_'s spacing until a
  // sweep clears it.
  if (!overflow_) {
    overflow_ = now;
    return true;
  }
  return spaced(*overflow_, now);
}

size_t WarningIntervals::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_.size();
}

}  // namespace agent_core
