#pragma once
// The console's whole state: what it shows and what the operator has typed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "console/console.hpp"
#include "orchestrator_records.hpp"
#include "status/status_records.hpp"

namespace korven_core::console {

struct AppState {
  agent_core::config::AgentConfig config;
  std::optional<agent_core::status::StatusSnapshot> status;
  AgentMode mode;
  std::filesystem::path config_path;
  std::string server_input;
  std::string token_input;
  std::optional<korven_orchestrator::PubMetrics> orchestrator;
  std::optional<std::string> message;
  bool no_color = false;
  bool should_quit = false;
  uint8_t active_field = 0;  // 0 the server address, 1 the join token
  uint8_t screen = 0;        // 0 to 8

  static AppState create(agent_core::config::AgentConfig config, AgentMode mode,
                         std::filesystem::path config_path, bool no_color);
};

}  // namespace korven_core::console
