#pragma once
// The wait for a stop signal (runtime/stop_signals.hpp) on the run time's loop, taken by whichever
// part of the process stops on them.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <optional>

namespace agent_core::runtime {

// Takes the stop signals into `signals` at once (from then on they no longer end the process),
// and returns the wait for the first one. The outcome of the wait is not examined: a failure
// to listen counts as the signal.
boost::asio::awaitable<void> take_stop_signals(std::optional<boost::asio::signal_set>& signals,
                                               const boost::asio::any_io_executor& executor);

}  // namespace agent_core::runtime
