#pragma once
// Clock seams: the wall clock in Unix milliseconds and a monotonic clock in nanoseconds.
// Production passes SystemClock; tests pass ManualClock and move it by hand.
#include <atomic>
#include <cstdint>
#include <memory>

namespace agent_core {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t now_unix_ms() const = 0;
  virtual uint64_t monotonic_ns() const = 0;
};

class SystemClock final : public Clock {
 public:
  uint64_t now_unix_ms() const override;
  uint64_t monotonic_ns() const override;
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(uint64_t unix_ms = 1'700'000'000'000, uint64_t monotonic_ns = 1'000'000'000)
      : unix_ms_(unix_ms), mono_ns_(monotonic_ns) {}
  uint64_t now_unix_ms() const override { return unix_ms_.load(); }
  uint64_t monotonic_ns() const override { return mono_ns_.load(); }
  void set_unix_ms(uint64_t v) { unix_ms_.store(v); }
  void set_monotonic_ns(uint64_t v) { mono_ns_.store(v); }
  // Moves both clocks forward by the same amount.
  void advance_ms(uint64_t ms) {
    unix_ms_.fetch_add(ms);
    mono_ns_.fetch_add(ms * 1'000'000);
  }

 private:
  std::atomic<uint64_t> unix_ms_;
  std::atomic<uint64_t> mono_ns_;
};

using ClockPtr = std::shared_ptr<const Clock>;
ClockPtr system_clock();

// Seconds from `from_ns` to `to_ns` on the monotonic clock: whole seconds plus the remaining
// nanoseconds divided by 1e9; 0 when `to_ns` is not later.
inline double seconds_between(uint64_t from_ns, uint64_t to_ns) {
  if (to_ns <= from_ns) return 0.0;
  const uint64_t span = to_ns - from_ns;
  return static_cast<double>(span / 1'000'000'000u) +
         static_cast<double>(span % 1'000'000'000u) / 1e9;
}

}  // namespace agent_core
