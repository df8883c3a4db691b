/*
 * Puts the stop signals into a signal_set owned by the caller and returns a coroutine that waits
 * for the first of them.
 */
#include "runtime/stop_signal_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/stop_signals.hpp"

namespace agent_core::runtime {

namespace {

// With as_tuple, a failed wait returns an error code instead of throwing, so the coroutine
// finishes normally either way.
boost::asio::awaitable<void> wait_stop_signal(boost::asio::signal_set& signals) {
  (void)co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace

boost::asio::awaitable<void> take_stop_signals(std::optional<boost::asio::signal_set>& signals,
                                               const boost::asio::any_io_executor& executor) {
  // emplace replaces any set held before, along with its pending wait.
  signals.emplace(executor);
  for (int stop : kStopSignals) signals->add(stop);
  return wait_stop_signal(*signals);
}

}  // namespace agent_core::runtime
