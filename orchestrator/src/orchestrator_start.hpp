#pragma once
// How the agent's run step starts the orchestrator: its background loop and the factory of its
// routes. The executable hands this to the agent, so the agent library needs no orchestrator.
#include <boost/asio/any_io_executor.hpp>

#include "api/routes.hpp"
#include "config/config.hpp"

namespace korven_orchestrator {

// Builds the orchestrator from an empty device table and the section, spawns its loop on
// `executor` (never joined), and returns how to build its routes.
agent_core::api::OrchestratorApp start_orchestrator(
    const agent_core::config::OrchestratorConfig& section, boost::asio::any_io_executor executor);

}  // namespace korven_orchestrator
