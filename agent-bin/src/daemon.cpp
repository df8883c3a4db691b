#include "daemon.hpp"

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <memory>

#include "agent.hpp"
#include "orchestrator_start.hpp"
#include "runtime/blocking.hpp"
#include "runtime/io_threads.hpp"
#include "runtime/task.hpp"

namespace korven_core {

// Builds the agent and runs it on the worker threads of `io`; this thread only waits.
agent_core::Result<void> run_daemon(agent_core::config::AgentConfig config,
                                    boost::asio::io_context& io,
                                    agent_core::runtime::BlockingPool& pool,
                                    agent_core::runtime::IoThreads* connections,
                                    std::function<boost::asio::awaitable<void>()> interrupted) {
  // A write past the file-size limit then fails with EFBIG and takes the path of a full disk,
  // instead of the signal ending the process before the store can cut its file back.
  std::signal(SIGXFSZ, SIG_IGN);
  agent_core::AgentDeps deps;
  deps.blocking = &pool;
  if (connections != nullptr)
    deps.connection_executor = [connections] { return connections->next(); };
  deps.start_orchestrator = korven_orchestrator::start_orchestrator;
  deps.interrupted = std::move(interrupted);
  auto created = agent_core::Agent::create(std::move(config), std::move(deps));
  if (!created.ok()) return std::move(created).error();

  auto done = std::make_shared<std::promise<agent_core::Result<void>>>();
  auto body = [](agent_core::Agent agent,
                 std::shared_ptr<std::promise<agent_core::Result<void>>> promise)
      -> boost::asio::awaitable<void> { promise->set_value(co_await std::move(agent).run()); };
  boost::asio::co_spawn(io, body(std::move(created.value()), done), [done](std::exception_ptr e) {
    if (e) {
      done->set_value(agent_core::Error("start-up task panicked: " +
                                        agent_core::runtime::describe_exception(e)));
    }
  });
  return done->get_future().get();
}

}  // namespace korven_core
