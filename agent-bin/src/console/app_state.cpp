/*
 * Builds the console's starting state, filling the editable server and token fields from the
 * config's managed settings (empty when unset) before the config itself is moved in.
 */
#include "console/app_state.hpp"

namespace korven_core::console {

AppState AppState::create(agent_core::config::AgentConfig config, AgentMode mode,
                          std::filesystem::path config_path, bool no_color) {
  AppState app;
  app.server_input = config.managed_server.value_or("");
  app.token_input = config.managed_join_token.value_or("");
  app.config = std::move(config);
  app.mode = std::move(mode);
  app.config_path = std::move(config_path);
  app.no_color = no_color;
  return app;
}

}  // namespace korven_core::console
