/*
 * Creates one guarded orchestrator per start, spawns its background loop, and returns a route
 * factory that shares that same instance.
 */
#include "orchestrator_start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "orchestrator_loop.hpp"
#include "orchestrator_routes.hpp"
#include "orchestrator_state.hpp"

namespace korven_orchestrator {

agent_core::api::OrchestratorApp start_orchestrator(
    const agent_core::config::OrchestratorConfig& section, boost::asio::any_io_executor executor) {
  // guarded is shared by the loop's state and by every router the factory builds, so they all see
  // one device table and one queue.
  auto guarded = std::make_shared<GuardedOrchestrator>(Orchestrator::create({}, section));
  AppState state{section.token, guarded};
  // The loop is never joined: it lives as long as the run time.
  boost::asio::co_spawn(executor, run_loop(state), boost::asio::detached);
  agent_core::api::OrchestratorApp app;
  // The token comes from the caller of the factory, not from section, so each router can be built
  // with its own bearer check around the same orchestrator.
  app.routes = [guarded](std::optional<std::string> token) {
    return routes(AppState{std::move(token), guarded});
  };
  return app;
}

}  // namespace korven_orchestrator
