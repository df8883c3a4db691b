#include "daemon.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <future>

#include "runtime/blocking.hpp"

namespace korven_core {

// Until the agent is assembled here, the daemon only waits for Ctrl-C (or SIGTERM).
agent_core::Result<void> run_daemon(agent_core::AgentConfig config, boost::asio::io_context& io,
                                    agent_core::runtime::BlockingPool& pool) {
  (void)config;
  (void)pool;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  std::promise<void> stopped;
  signals.async_wait([&stopped](const boost::system::error_code&, int) { stopped.set_value(); });
  stopped.get_future().wait();
  return agent_core::Ok();
}

}  // namespace korven_core
