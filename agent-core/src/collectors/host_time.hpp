#pragma once
// Small arithmetic shared by the disk, network and power collectors.
#include <cmath>
#include <cstdint>
#include <limits>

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

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

// floor(value) as an unsigned count: NaN and negatives give 0, 2^64 and above the largest.
inline uint64_t saturating_floor_u64(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(std::floor(value));
}

}  // namespace agent_core::collectors::host
