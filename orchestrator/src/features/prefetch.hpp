#pragma once
// Maintenance hook run by the orchestrator's loop when its switch is on.
namespace korven_orchestrator {
class Orchestrator;
namespace features::prefetch {
void check_prefetch(const Orchestrator& orchestrator);
}
}  // namespace korven_orchestrator
