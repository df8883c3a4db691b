#pragma once
// The commands that show or rewrite the configuration file and switch managed mode. None of
// them talks to the agent: a change takes effect at the daemon's next start.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "cli.hpp"
#include "config/config.hpp"

namespace korven_core {

// Stands for a token wherever `config show` prints the document.
inline constexpr std::string_view kShownSecret = "(set)";

agent_core::Result<void> command_config_show(const std::filesystem::path& path,
                                             const agent_core::config::AgentConfig& config,
                                             std::ostream& out);
agent_core::Result<void> command_config_set(const std::filesystem::path& path,
                                            std::string_view key_value, std::ostream& out);
agent_core::Result<void> command_toggle_metric_set(const std::filesystem::path& path, MetricSet set,
                                                   bool enable, std::ostream& out);
void command_server_status(const agent_core::config::AgentConfig& config, std::ostream& out);
// Warns on `err` when the token went into a file that group or others can read.
agent_core::Result<void> command_server_connect(const std::filesystem::path& path,
                                                const agent_core::config::AgentConfig& config,
                                                std::string_view address,
                                                std::optional<std::string> token,
                                                const agent_core::Clock& clock, std::ostream& out,
                                                std::ostream& err);
agent_core::Result<void> command_server_disconnect(const std::filesystem::path& path,
                                                   const agent_core::config::AgentConfig& config,
                                                   std::ostream& out);

// $HOSTNAME when set and valid UTF-8 (empty included), else "node-unknown".
std::string default_node_id();

}  // namespace korven_core
