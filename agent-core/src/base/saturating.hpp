#pragma once
// Saturating arithmetic for counts and counter increments: a result beyond the range is the
// largest value instead of wrapping, so a counter never jumps back.
#include <cstdint>
#include <limits>

namespace agent_core {

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

// A real as an unsigned count, the fraction dropped (a plain cast of NaN or of an out-of-range
// value is undefined): NaN and values below 1 give 0, values from 2^64 up give the largest value.
inline uint64_t saturating_u64(double value) {
  // Written as "not >= 1" so that NaN takes this branch too.
  if (!(value >= 1.0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

}  // namespace agent_core
