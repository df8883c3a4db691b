#pragma once
// The state shared by the orchestrator's loop and its HTTP routes: the bearer token and one
// reader-writer lock around the Orchestrator. A holder that fails while holding the lock
// exclusively leaves it broken, and every later attempt to take it is refused.
#include <memory>
#include <optional>
#include <string>

#include "base/poisonable_lock.hpp"
#include "orchestrator.hpp"

namespace korven_orchestrator {

using GuardedOrchestrator = agent_core::PoisonableLock<Orchestrator>;

struct AppState {
  std::optional<std::string> token;
  std::shared_ptr<GuardedOrchestrator> orchestrator;
};

}  // namespace korven_orchestrator
