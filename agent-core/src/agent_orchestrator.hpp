#pragma once
// Where the run step starts the orchestrator: its background loop and the factory of its
// routes. Called only for a section with `enabled` true.
#include <boost/asio/any_io_executor.hpp>

#include "config.hpp"
#include "http_routes.hpp"

namespace agent_core {

// Builds the orchestrator from an empty device table and the section, spawns its loop on
// `executor` (never joined), and returns how to build its routes.
http::OrchestratorApp start_orchestrator(const OrchestratorConfig& section,
                                         boost::asio::any_io_executor executor);

}  // namespace agent_core
