/*
 * Run by Orchestrator::tick when enable_bandwidth_reserve is set, after prefetch; it writes one
 * debug line.
 */
#include "features/traffic.hpp"

#include "base/logging.hpp"

namespace korven_orchestrator::features::traffic {

void check_bandwidth(const Orchestrator&) {
  agent_core::logging::debug("korven_orchestrator::features::traffic",
                             "Running Bandwidth Reserves...");
}

}  // namespace korven_orchestrator::features::traffic
