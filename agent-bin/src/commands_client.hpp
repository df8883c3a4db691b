#pragma once
// The one-shot commands: status, metrics and diagnostics read the running agent; profiles only
// prints the profile names.
#include <iosfwd>
#include <string>

#include "base/result.hpp"
#include "cli.hpp"
#include "client.hpp"

namespace korven_core {

// The node summary that `status` prints.
std::string status_report(const agent_core::status::StatusSnapshot& snapshot);

agent_core::Result<void> command_status(const AgentClient& client, bool no_color,
                                        std::ostream& out);
// The profile is only named in the first line; what follows is the agent's whole /metrics page.
agent_core::Result<void> command_metrics(const AgentClient& client, MetricsProfile profile,
                                         std::ostream& out);
void command_profiles(std::ostream& out);
agent_core::Result<void> command_diagnostics(const AgentClient& client, std::ostream& out);

}  // namespace korven_core
