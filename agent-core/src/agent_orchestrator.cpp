#include "agent_orchestrator.hpp"

#include "logging.hpp"

namespace agent_core {

// The orchestrator library plugs in here; until it does, an enabled section only logs that
// the orchestrator is not part of this build.
std::optional<http::OrchestratorApp> start_orchestrator(const OrchestratorConfig&,
                                                        boost::asio::any_io_executor) {
  logging::warn("agent_core", "orchestrator is not available in this build; its routes are off");
  return std::nullopt;
}

}  // namespace agent_core
