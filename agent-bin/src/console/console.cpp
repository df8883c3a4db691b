#include "console/console.hpp"

namespace korven_core::console {

AgentMode agent_mode(const agent_core::AgentConfig& config) {
  AgentMode mode;
  if (!config.managed_server) return mode;
  ManagedMode managed;
  managed.server = *config.managed_server;
  managed.cluster_id = config.managed_cluster_id;
  managed.node_id = config.managed_node_id;
  managed.last_contact_unix_ms = config.managed_last_contact_unix_ms;
  managed.state = config.managed_last_contact_unix_ms ? "CONNECTED" : "DEGRADED";
  mode.managed = std::move(managed);
  return mode;
}

agent_core::Result<void> run_console(const AgentClient&, bool, AgentMode, std::filesystem::path,
                                     agent_core::AgentConfig) {
  return agent_core::Error("not built yet");
}

}  // namespace korven_core::console
