#pragma once
// The one-shot commands that read the running agent: status, metrics, profiles, diagnostics.
#include <iosfwd>
#include <string>

#include "cli.hpp"
#include "client.hpp"
#include "result.hpp"

namespace korven_core {

// The node summary that `status` prints.
std::string status_report(const agent_core::StatusSnapshot& snapshot);

agent_core::Result<void> command_status(const AgentClient& client, bool no_color,
                                        std::ostream& out);
agent_core::Result<void> command_metrics(const AgentClient& client, MetricsProfile profile,
                                         std::ostream& out);
void command_profiles(std::ostream& out);
agent_core::Result<void> command_diagnostics(const AgentClient& client, std::ostream& out);

}  // namespace korven_core
