/*
 * Applies console key presses to AppState. handle_key picks a handler by screen and mode: screen 7
 * is the connect form, managed nodes get a small key set, and standalone nodes get navigation, the
 * menu digits and the digits of screens 5 and 6. Opening a screen or pressing a refresh key reads
 * the agent through AgentSource into app.status and app.orchestrator. Toggling a metric set or
 * connecting changes app.config, saves it to app.config_path at once and reports the outcome in
 * app.message.
 */
#include "console/actions.hpp"

#include "config/config_file.hpp"
#include "config/config_file_diagnostics.hpp"
#include "config/config_file_render.hpp"
#include "config/config_file_replace.hpp"
#include "managed_connect.hpp"
#include "metric_sets.hpp"

namespace korven_core::console {

namespace {

constexpr const char* kF10Hint = "Use number keys 1-7, F3=Exit, F5/F9=Refresh, F12=Menu";

// Renders and checks first (the writer refuses both again), so that either refusal keeps its own
// text rather than the context of a failed write.
agent_core::Result<void> save_config(const AppState& app) {
  auto text = agent_core::config::config_to_toml(app.config);
  if (!text.ok()) return text.error();
  if (auto checked = agent_core::config::check_config_to_write(app.config_path, app.config);
      !checked)
    return checked;
  auto written = agent_core::config::write_config_file(app.config_path, app.config);
  if (!written.ok()) return written.error().context("writing config file");
  return agent_core::Ok();
}

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  // "  host:9000\n" gives "host:9000": the kept length is the last non-blank index minus the
  // first, plus one.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool is_control(char32_t c) {
  // Covers C0 controls, DEL and C1 controls. Typed characters in these ranges are dropped from the
  // input fields.
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

void open_screen(AppState& app, uint8_t n, const AgentSource& client) {
  app.screen = n;
  // The message is cleared before the refresh, which sets a new one if the agent cannot be
  // reached.
  app.message.reset();
  refresh_status(app, client);
}

// F5, F9, F10 alike on the standalone and connect screens.
bool refresh_keys(AppState& app, const Key& key, const AgentSource& client) {
  if (key.code != KeyCode::F) return false;
  if (key.f_number == 5) {
    refresh_status(app, client);
  } else if (key.f_number == 9) {
    refresh_status(app, client);
    // The confirmation shows only when the read succeeded; after a failure the unreachable-agent
    // message stays.
    if (app.status) app.message = "Node info refreshed";
  } else if (key.f_number == 10) {
    app.message = kF10Hint;
  } else {
    return false;
  }
  return true;
}

void connect_screen_key(AppState& app, const Key& key, const AgentSource& client,
                        uint64_t now_unix_ms) {
  // active_field 0 is the server field, and any other value is the token field.
  std::string& field = app.active_field == 0 ? app.server_input : app.token_input;
  switch (key.code) {
    case KeyCode::Backspace:
      // Removes the whole last UTF-8 sequence rather than one byte, so a multibyte character goes
      // with one press.
      field.erase(agent_core::text::last_sequence_start(field));
      return;
    case KeyCode::Enter:
      connect_action(app, now_unix_ms);
      return;
    case KeyCode::Tab:
      app.active_field = app.active_field == 0 ? 1 : 0;
      return;
    case KeyCode::Left:
    case KeyCode::Esc:
      // Left and Esc leave the form for the menu without quitting, and Right goes to screen 1.
      app.screen = 0;
      return;
    case KeyCode::Right:
      app.screen = 1;
      return;
    case KeyCode::Char:
      if (!is_control(key.ch)) append_utf8(field, key.ch);
      return;
    case KeyCode::F:
      // F3 quits and F12 returns to the menu. Other function keys go to refresh_keys, whose result
      // is ignored.
      if (key.f_number == 3)
        app.should_quit = true;
      else if (key.f_number == 12)
        app.screen = 0;
      else
        refresh_keys(app, key, client);
      return;
    default:
      return;
  }
}

void standalone_key(AppState& app, const Key& key, const AgentSource& client) {
  switch (key.code) {
    case KeyCode::Left:
      app.screen = 0;
      return;
    case KeyCode::Right:
      app.screen = 1;
      return;
    case KeyCode::Esc:
      // Esc backs out one level: from a screen to the menu, and from the menu out of the console.
      if (app.screen == 0)
        app.should_quit = true;
      else
        app.screen = 0;
      return;
    case KeyCode::F:
      if (key.f_number == 12) {
        if (app.screen == 0)
          app.should_quit = true;
        else
          app.screen = 0;
      } else if (key.f_number == 3) {
        app.should_quit = true;
      } else {
        refresh_keys(app, key, client);
      }
      return;
    case KeyCode::Char: {
      const char32_t c = key.ch;
      // 'q' quits on every standalone screen, before any digit meaning is checked.
      if (c == U'q') {
        app.should_quit = true;
      } else if (app.screen == 5 && c >= U'1' && c <= U'6') {
        toggle_metric_profile(static_cast<char>(c), app);
      } else if (app.screen == 6 && c >= U'1' && c <= U'3') {
        handle_agent_status_action(static_cast<char>(c), app);
      } else if (app.screen == 0 && c >= U'1' && c <= U'8') {
        // c - U'0' maps '1'..'8' to screens 1 to 8, so '7' opens the connect form.
        open_screen(app, static_cast<uint8_t>(c - U'0'), client);
      }
      return;
    }
    default:
      return;
  }
}

void managed_key(AppState& app, const Key& key, const AgentSource& client) {
  // Esc, F3, F12 and 'q' all quit from any screen. Only F5 refreshes, and only the menu's digits
  // open screens.
  if (key.code == KeyCode::Esc ||
      (key.code == KeyCode::F && (key.f_number == 3 || key.f_number == 12)) ||
      (key.code == KeyCode::Char && key.ch == U'q')) {
    app.should_quit = true;
  } else if (key.code == KeyCode::F && key.f_number == 5) {
    refresh_status(app, client);
  } else if (key.code == KeyCode::Char && app.screen == 0 && key.ch >= U'1' && key.ch <= U'8') {
    open_screen(app, static_cast<uint8_t>(key.ch - U'0'), client);
  }
}

}  // namespace

void refresh_status(AppState& app, const AgentSource& client) {
  auto status = client.fetch_status();
  if (status.ok()) {
    app.status = std::move(status).value();
    app.message.reset();
  } else {
    app.status.reset();
    // A failed read clears app.status and leaves the error as the message, so no screen shows
    // stale figures.
    app.message = "Unable to reach agent at " + client.base_url() + ": " + status.error().message();
  }
  // The orchestrator read runs whatever the status read did. A failure adds no message and only
  // clears app.orchestrator.
  auto orch = client.fetch_orchestrator_metrics();
  if (orch.ok())
    app.orchestrator = std::move(orch).value();
  else
    app.orchestrator.reset();
}

void toggle_metric_profile(char key, AppState& app) {
  const auto sets = metric_sets();
  // Rejects keys below '1' and digits past the list. If metric_sets had four entries, '5' would
  // give index 4 and be ignored.
  if (key < '1' || static_cast<size_t>(key - '1') >= sets.size()) return;
  const MetricSetEntry& set = sets[static_cast<size_t>(key - '1')];
  const bool was_on = metric_set_on(app.config, set);
  // app.config is changed before the save. If the save fails, the console keeps the toggled state
  // while the file does not.
  switch_metric_set(app.config, set, !was_on);
  auto saved = save_config(app);
  if (saved.ok())
    app.message =
        std::string(was_on ? "Disabled" : "Enabled") + " " + std::string(set.console_name);
  else
    app.message = "Failed to save metrics profile: " + saved.error().message();
}

void handle_agent_status_action(char key, AppState& app) {
  switch (key) {
    case '1':
      app.message = "View full log via: journalctl -u korven-core -n 100 (or your log file)";
      break;
    case '2':
      app.message = "Export diagnostics via CLI: korven-core diagnostics > diagnostics.txt";
      break;
    case '3':
      app.message = "Config path: " + agent_core::config::display_path(app.config_path) +
                    "; use CLI 'korven-core config show'";
      break;
    default:
      break;
  }
}

void connect_action(AppState& app, uint64_t now_unix_ms) {
  // Trimming first makes a blank-only address fail the empty check below.
  const std::string address = trim(app.server_input);
  if (address.empty()) {
    app.message = "Enter server address (host:port) before connecting";
    return;
  }
  const std::string token = trim(app.token_input);
  // The node id is always "local-node" here, whereas the command-line connect uses
  // default_node_id().
  connect_managed(app.config, address,
                  token.empty() ? std::nullopt : std::optional<std::string>(token), "local-node",
                  now_unix_ms);
  // As with the toggle, app.config already holds the connection when the save is tried.
  auto saved = save_config(app);
  if (!saved.ok()) {
    app.message = "Failed to save connection: " + saved.error().message();
    return;
  }
  app.message =
      "Saved KORVEN-Vigil server " + address + ", token " + (token.empty() ? "(none)" : "(set)");
  if (!token.empty()) {
    // The readability warning is checked only when a token was saved, and it is appended to the
    // success message.
    if (auto warning = agent_core::config::readable_token_warning(app.config_path))
      *app.message += "; warning: " + *warning;
  }
}

void handle_key(AppState& app, const Key& key, const AgentSource& client, uint64_t now_unix_ms) {
  // Screen 7 is checked before the mode, so the connect form handles keys the same way on a
  // managed node.
  if (app.screen == 7)
    connect_screen_key(app, key, client, now_unix_ms);
  else if (app.mode.is_managed())
    managed_key(app, key, client);
  else
    standalone_key(app, key, client);
}

}  // namespace korven_core::console
