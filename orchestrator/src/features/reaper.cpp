/*
 * Run first among Orchestrator::tick's hooks when enable_zombie_reaper is set; it writes one debug
 * line.
 */
#include "features/reaper.hpp"

#include "base/logging.hpp"

namespace korven_orchestrator::features::reaper {

void check_zombies(const Orchestrator&) {
  agent_core::logging::debug("korven_orchestrator::features::reaper", "Running Zombie Reaper...");
}

}  // namespace korven_orchestrator::features::reaper
