/*
 * Run by Orchestrator::tick when enable_dataset_prefetch is set, after preemption; it writes one
 * debug line.
 */
#include "features/prefetch.hpp"

#include "base/logging.hpp"

namespace korven_orchestrator::features::prefetch {

void check_prefetch(const Orchestrator&) {
  agent_core::logging::debug("korven_orchestrator::features::prefetch",
                             "Running Dataset Prefetcher...");
}

}  // namespace korven_orchestrator::features::prefetch
