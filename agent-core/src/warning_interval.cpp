#include "warning_interval.hpp"

#include <algorithm>

namespace agent_core {

bool WarningInterval::due(TimePoint now, uint64_t* missed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (last_ && now - *last_ < interval_) {
    ++missed_;
    return false;
  }
  last_ = now;
  if (missed != nullptr) *missed = missed_;
  missed_ = 0;
  return true;
}

bool WarningIntervals::due(const std::string& cause, TimePoint now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [it, added] = last_.try_emplace(cause, now);
  if (!added) {
    if (now - it->second < interval_) return false;
    it->second = now;
    return true;
  }
  if (last_.size() >= sweep_at_) {
    std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= interval_; });
    // Swept again only once as many names came again: a sweep costs no more than the names.
    sweep_at_ = std::max(kFirstSweep, 2 * last_.size());
  }
  return true;
}

}  // namespace agent_core
