#pragma once
// Small arithmetic shared by the host collectors.
#include <cstdint>

#include "base/saturating.hpp"

namespace agent_core::collectors::host {

// Seconds from `from_ns` to `to_ns` on the monotonic clock: whole seconds plus the remaining
// nanoseconds; 0 when `to_ns` is earlier.
inline double seconds_between(uint64_t from_ns, uint64_t to_ns) {
  if (to_ns <= from_ns) return 0.0;
  uint64_t span = to_ns - from_ns;
  return static_cast<double>(span / 1'000'000'000u) +
         static_cast<double>(span % 1'000'000'000u) / 1e9;
}

// The difference of a cumulative counter: 0 when it went backwards.
inline uint64_t counter_delta(uint64_t previous, uint64_t current) {
  return current >= previous ? current - previous : 0;
}

}  // namespace agent_core::collectors::host
