/*
 * Implements the production clock by reading std::chrono's system and steady clocks, truncated to
 * whole milliseconds and nanoseconds.
 */
#include "base/clock.hpp"

#include <chrono>

namespace agent_core {

uint64_t SystemClock::now_unix_ms() const {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // A wall clock set before 1970 gives a negative count, which is clamped to 0 instead of wrapping
  // to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t SystemClock::monotonic_ns() const {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

ClockPtr system_clock() {
  return std::make_shared<SystemClock>();
}

}  // namespace agent_core
