#pragma once
// A span of time as whole seconds plus nanoseconds, with its human-readable text forms:
// the reader ("5s", "1h 30m", "1.5s"), the writer ("1m 30s") and the debug form ("1.5s").
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace agent_core::config {

class Duration {
 public:
  constexpr Duration() = default;
  // nanos above one second carry into the seconds; seconds saturate.
  static constexpr Duration from_parts(uint64_t secs, uint64_t nanos) {
    uint64_t carry = nanos / 1'000'000'000ULL;
    uint64_t s = secs > UINT64_MAX - carry ? UINT64_MAX : secs + carry;
    return Duration(s, static_cast<uint32_t>(nanos % 1'000'000'000ULL));
  }
  static constexpr Duration from_secs(uint64_t secs) { return Duration(secs, 0); }
  static constexpr Duration from_millis(uint64_t ms) {
    return from_parts(ms / 1000, (ms % 1000) * 1'000'000ULL);
  }

  constexpr uint64_t secs() const { return secs_; }
  constexpr uint32_t subsec_nanos() const { return nanos_; }
  constexpr bool is_zero() const { return secs_ == 0 && nanos_ == 0; }
  // Clamped to the largest nanosecond count std::chrono can hold (about 292 years).
  std::chrono::nanoseconds to_nanos_saturating() const;

  friend constexpr bool operator==(const Duration&, const Duration&) = default;
  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;

 private:
  constexpr Duration(uint64_t s, uint32_t n) : secs_(s), nanos_(n) {}
  uint64_t secs_ = 0;
  uint32_t nanos_ = 0;
};

// Reads duration text: groups of a number (optionally with a fraction) and a unit, such as
// "5s", "1h30m", "1h 30m", "1.5s"; "0" alone is zero. Errors carry the messages users see.
Result<Duration> parse_duration(std::string_view text);

// Writes the canonical text: groups largest first separated by a blank, zero groups left out,
// "0s" for zero ("5s", "1m 30s", "1s 500ms", "1day", "2days"). parse_duration reads it back.
std::string format_duration(Duration d);

// The debug form: one number and a unit ("5s", "1.5s", "250ms", "1.5µs", "10ns").
std::string debug_duration(Duration d);

}  // namespace agent_core::config
