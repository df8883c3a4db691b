/*
 * Run by Orchestrator::tick when enable_bin_packing is set, after the turbo hook; it writes one
 * debug line.
 */
#include "features/packing.hpp"

#include "base/logging.hpp"

namespace korven_orchestrator::features::packing {

void optimize_packing(const Orchestrator&) {
  agent_core::logging::debug("korven_orchestrator::features::packing",
                             "Running Smart Bin Packing...");
}

}  // namespace korven_orchestrator::features::packing
