#pragma once
// The full-screen console and its view of managed mode.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "client.hpp"
#include "config/config.hpp"

namespace korven_core::console {

struct ManagedMode {
  std::string server;
  std::optional<std::string> cluster_id;
  std::optional<std::string> node_id;
  std::optional<uint64_t> last_contact_unix_ms;
  std::string state;  // "CONNECTED" or "DEGRADED"
};

// Standalone when `managed` is absent.
struct AgentMode {
  std::optional<ManagedMode> managed;
  bool is_managed() const { return managed.has_value(); }
};

AgentMode agent_mode(const agent_core::config::AgentConfig& config);

// Runs the console on the calling thread until the operator leaves it.
agent_core::Result<void> run_console(const AgentClient& client, bool no_color, AgentMode mode,
                                     std::filesystem::path config_path,
                                     agent_core::config::AgentConfig config);

}  // namespace korven_core::console
