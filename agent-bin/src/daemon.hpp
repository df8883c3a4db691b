#pragma once
// The daemon path after logging and the start-up line: builds the agent and runs it until it
// stops. A blocking call made from the main thread; the agent's tasks run on `io`,
// its HTTP connections on the loops of `connections` (on `io` without them).
#include <boost/asio/awaitable.hpp>
#include <functional>

#include "base/result.hpp"
#include "config/config.hpp"

namespace boost::asio {
class io_context;
}
namespace agent_core::runtime {
class BlockingPool;
class IoThreads;
}  // namespace agent_core::runtime

namespace korven_core {

agent_core::Result<void> run_daemon(agent_core::config::AgentConfig config,
                                    boost::asio::io_context& io,
                                    agent_core::runtime::BlockingPool& pool,
                                    agent_core::runtime::IoThreads* connections,
                                    std::function<boost::asio::awaitable<void>()> interrupted);

}  // namespace korven_core
