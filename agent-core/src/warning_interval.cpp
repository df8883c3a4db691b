#include "warning_interval.hpp"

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

}  // namespace agent_core
