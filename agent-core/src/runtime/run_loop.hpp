#pragma once
// The body of every thread that runs an event loop: the shared loop's workers, the pool for
// blocking work and the connection loops alike.
#include <boost/asio/io_context.hpp>

namespace agent_core::runtime {

// Runs `io` until it is stopped or runs out of work. An exception escaping a handler is
// reported on stderr and the loop goes on: it must not take the thread (and the process) down.
void run_reporting_failures(boost::asio::io_context& io);

}  // namespace agent_core::runtime
