/*
 * Run by Orchestrator::tick when enable_turbo_mode is set, after the reaper; it writes one debug
 * line.
 */
#include "features/turbo.hpp"

#include "base/logging.hpp"

namespace korven_orchestrator::features::turbo {

void check_priorities(const Orchestrator&) {
  agent_core::logging::debug("korven_orchestrator::features::turbo", "Running Turbo Mode...");
}

}  // namespace korven_orchestrator::features::turbo
