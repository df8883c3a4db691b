/*
 * Connects the console to the local agent. agent_mode derives the managed-mode view from the saved
 * config. run_console builds the starting state, wraps the HTTP client as an AgentSource, and
 * hands it to the event loop together with a curses terminal and the system clock.
 */
#include "console/console.hpp"

#include "console/actions.hpp"
#include "console/app_state.hpp"
#include "console/console_loop.hpp"
#include "console/curses_terminal.hpp"

namespace korven_core::console {

namespace {

// The local agent's HTTP client as the console's source of snapshots and summaries.
class ClientSource final : public AgentSource {
 public:
  explicit ClientSource(const AgentClient& client) : client_(client) {}
  const std::string& base_url() const override { return client_.base_url(); }
  agent_core::Result<agent_core::status::StatusSnapshot> fetch_status() const override {
    return client_.fetch_status();
  }
  agent_core::Result<korven_orchestrator::PubMetrics> fetch_orchestrator_metrics() const override {
    return client_.fetch_orchestrator_metrics();
  }

 private:
  const AgentClient& client_;
};

}  // namespace

AgentMode agent_mode(const agent_core::config::AgentConfig& config) {
  AgentMode mode;
  // Without a managed server the mode stays standalone, with managed left empty.
  if (!config.managed_server) return mode;
  ManagedMode managed;
  managed.server = *config.managed_server;
  managed.cluster_id = config.managed_cluster_id;
  managed.node_id = config.managed_node_id;
  managed.last_contact_unix_ms = config.managed_last_contact_unix_ms;
  // Any recorded last-contact time, even zero, gives CONNECTED; only its absence gives DEGRADED.
  managed.state = config.managed_last_contact_unix_ms ? "CONNECTED" : "DEGRADED";
  mode.managed = std::move(managed);
  return mode;
}

agent_core::Result<void> run_console(const AgentClient& client, bool no_color, AgentMode mode,
                                     std::filesystem::path config_path,
                                     agent_core::config::AgentConfig config) {
  AppState app =
      AppState::create(std::move(config), std::move(mode), std::move(config_path), no_color);
  // source holds a reference to client, and both source and terminal live on this frame for the
  // whole loop, which only borrows them.
  const ClientSource source(client);
  auto terminal = make_curses_terminal(no_color);
  return run_console_loop(*terminal, app, source, *agent_core::system_clock());
}

}  // namespace korven_core::console
