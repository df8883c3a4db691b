/*
 * Runs an Interval's ticks: each tick asks its TickSchedule for the due time, sleeps on the timer
 * only while that is still ahead, then advances the schedule by one period.
 */
#include "runtime/interval.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

namespace agent_core::runtime {

namespace {
std::chrono::nanoseconds checked(std::chrono::nanoseconds period) {
  if (period <= std::chrono::nanoseconds::zero())
    throw std::invalid_argument("`period` must be non-zero.");
  return period;
}
}  // namespace

Interval::Interval(boost::asio::any_io_executor executor, std::chrono::nanoseconds period)
    : timer_(std::move(executor)), schedule_(checked(period)) {}

boost::asio::awaitable<void> Interval::tick() {
  auto now = std::chrono::steady_clock::now();
  auto due = schedule_.due(now);
  // A tick already due, such as one catching up after a late one, completes without waiting.
  if (due > now) {
    timer_.expires_at(due);
    co_await timer_.async_wait(boost::asio::use_awaitable);
  }
  schedule_.advance();
}

}  // namespace agent_core::runtime
