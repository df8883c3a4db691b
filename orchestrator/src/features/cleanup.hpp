#pragma once
// Maintenance hook run by the orchestrator's loop when its switch is on.
namespace korven_orchestrator {
class Orchestrator;
namespace features::cleanup {
void check_filesystem(const Orchestrator& orchestrator);
}
}  // namespace korven_orchestrator
