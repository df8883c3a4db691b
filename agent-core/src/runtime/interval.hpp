#pragma once
// A periodic timer on the monotonic clock. The first tick completes at once; later ticks are
// due at the start plus whole periods. A tick that comes late does not shift the schedule:
// the ticks that fell due meanwhile complete one after another until it has caught up.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>

namespace agent_core::runtime {

// The schedule alone, without a timer: due times start + k * period.
class TickSchedule {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  explicit TickSchedule(std::chrono::nanoseconds period) : period_(period) {}

  // The time the next tick is due; the first is due at `now` when nothing ran yet.
  time_point due(time_point now) {
    if (!next_) next_ = now;
    return *next_;
  }
  // Marks the due tick as taken. A due time past the clock's range saturates at its end, so
  // a tick that far away simply never comes.
  void advance() {
    if (*next_ > time_point::max() - period_)
      *next_ = time_point::max();
    else
      *next_ += period_;
  }
  std::chrono::nanoseconds period() const { return period_; }

 private:
  std::chrono::nanoseconds period_;
  std::optional<time_point> next_;
};

class Interval {
 public:
  // Throws std::invalid_argument("`period` must be non-zero.") for a zero or negative period.
  Interval(boost::asio::any_io_executor executor, std::chrono::nanoseconds period);

  // Completes when the next tick is due (at once when it already is).
  boost::asio::awaitable<void> tick();

 private:
  boost::asio::steady_timer timer_;
  TickSchedule schedule_;
};

}  // namespace agent_core::runtime
