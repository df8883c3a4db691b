#include "commands_client.hpp"

#include <ostream>

namespace korven_core {

agent_core::Result<void> command_status(const AgentClient&, bool) {
  return agent_core::Error("not built yet");
}

agent_core::Result<void> command_metrics(const AgentClient&, MetricsProfile) {
  return agent_core::Error("not built yet");
}

void command_profiles(std::ostream& out) {
  out << "Available profiles:\n"
         "  basic     -> host + gpu core + power\n"
         "  full      -> everything (host, gpu, power, mcp, app)\n"
         "  gpu-only  -> GPU core + power only\n"
         "  power-only-> host power + gpu power\n";
  out.flush();
}

agent_core::Result<void> command_diagnostics(const AgentClient&) {
  return agent_core::Error("not built yet");
}

}  // namespace korven_core
