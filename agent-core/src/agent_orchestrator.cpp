/*
 * Wraps a newly created orchestrator in one shared guarded instance, spawns its loop on the
 * executor with an `AppState` built from the section's token, and returns a route factory that
 * pairs any token it is given with that same instance.
 */
#include "agent_orchestrator.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "orchestrator_loop.hpp"
#include "orchestrator_routes.hpp"
#include "orchestrator_state.hpp"

namespace agent_core {

http::OrchestratorApp start_orchestrator(const OrchestratorConfig& section,
                                         boost::asio::any_io_executor executor) {
  auto guarded = std::make_shared<korven_orchestrator::GuardedOrchestrator>(
      korven_orchestrator::Orchestrator::create({}, section));
  korven_orchestrator::AppState state{section.token, guarded};
  // The loop is never joined: it lives as long as the run time.
  boost::asio::co_spawn(executor, korven_orchestrator::run_loop(state), boost::asio::detached);
  http::OrchestratorApp app;
  // The lambda captures the shared pointer, so the orchestrator stays alive after this call
  // returns; the loop and every route set built later work on one guarded orchestrator.
  app.routes = [guarded](std::optional<std::string> token) {
    return korven_orchestrator::routes(korven_orchestrator::AppState{std::move(token), guarded});
  };
  return app;
}

}  // namespace agent_core
