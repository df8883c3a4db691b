/*
 * Run by Orchestrator::tick when enable_flash_preemption is set, after bin packing; it writes one
 * debug line.
 */
#include "features/preemption.hpp"

#include "base/logging.hpp"

namespace korven_orchestrator::features::preemption {

void check_preemption(const Orchestrator&) {
  agent_core::logging::debug("korven_orchestrator::features::preemption",
                             "Running Flash Preemption...");
}

}  // namespace korven_orchestrator::features::preemption
