/*
 * Run last among Orchestrator::tick's hooks when enable_fs_cleanup is set; it writes one debug
 * line.
 */
#include "features/cleanup.hpp"

#include "base/logging.hpp"

namespace korven_orchestrator::features::cleanup {

void check_filesystem(const Orchestrator&) {
  agent_core::logging::debug("korven_orchestrator::features::cleanup", "Running NVMe Cleanup...");
}

}  // namespace korven_orchestrator::features::cleanup
