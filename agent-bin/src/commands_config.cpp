/*
 * Carries out the config and server commands by changing the configuration file. config set and
 * the metric-set toggles load the defaults and the file themselves and refuse when the file names
 * a managed server. show, connect and disconnect take a config the caller has already loaded, and
 * connect and disconnect write the whole of it back. Each command prints its confirmation only
 * after write_config_file succeeds, and flushes so the line shows at once.
 */
#include "commands_config.hpp"

#include <cstdlib>
#include <ostream>

#include "config/config_check.hpp"
#include "config/config_file.hpp"
#include "config/config_file_diagnostics.hpp"
#include "config/config_file_render.hpp"
#include "config/config_file_replace.hpp"
#include "config/config_keys.hpp"
#include "managed_connect.hpp"
#include "metric_sets.hpp"
#include "text/format.hpp"

namespace korven_core {

using agent_core::Error;
using agent_core::Ok;
using agent_core::Result;
using agent_core::config::AgentConfig;

namespace {

Result<AgentConfig> unmanaged_defaults_and_file(const std::filesystem::path& path) {
  auto config = agent_core::config::load_defaults_and_file(path);
  // A load error is passed up unchanged.
  if (!config) return config;
  // Managed mode, as recorded in the file, blocks every local change, and the refusal names the
  // server.
  if (config->managed_server) {
    return Error("This node is managed by KORVEN-Vigil (" + *config->managed_server +
                 "); local control is disabled");
  }
  return config;
}

// A server address of blanks only would put the node in managed mode under no server, so that
// every local change is refused naming none; the console refuses it too.
Result<void> check_server_address(std::string_view address) {
  // Blanks are the six C-locale whitespace characters: "" and " \t" fail, while " a " passes and
  // is not trimmed here.
  if (address.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos)
    return Error("the server address is empty");
  return Ok();
}

}  // namespace

std::string default_node_id() {
  const char* host = std::getenv("HOSTNAME");
  // The text from getenv is copied into the returned string at once.
  if (host == nullptr || !agent_core::text::is_valid_utf8(host)) return "node-unknown";
  return host;
}

Result<void> command_config_show(const std::filesystem::path& path, const AgentConfig& config,
                                 std::ostream& out) {
  auto text = agent_core::config::config_to_toml(
      agent_core::config::with_masked_secrets(config, kShownSecret));
  // When rendering fails, nothing is printed, not even the path line.
  if (!text) return std::move(text).error();
  out << "Config path: " << agent_core::config::display_path(path) << "\n" << *text << "\n";
  out.flush();
  return Ok();
}

Result<void> command_config_set(const std::filesystem::path& path, std::string_view key_value,
                                std::ostream& out) {
  // Only the first '=' splits, so "a=b=c" sets key "a" to "b=c", and "a=" passes an empty value on
  // to set_from_text.
  size_t eq = key_value.find('=');
  if (eq == std::string_view::npos) return Error("use key=value syntax");
  std::string_view key = key_value.substr(0, eq);
  std::string_view value = key_value.substr(eq + 1);
  // The file is read before the key is looked up, so a managed node refuses even an unknown key
  // with the managed message.
  auto config = unmanaged_defaults_and_file(path);
  if (!config) return std::move(config).error();
  const agent_core::config::ConfigKey* known = agent_core::config::find_config_key(key);
  // A key that exists but is not settable gets the same message as an unknown one.
  if (known == nullptr || !known->settable) return Error("unknown config key " + std::string(key));
  auto set = agent_core::config::set_from_text(*config, *known, value);
  // The node was not managed (the guard above), so a server it has now is the one just set.
  if (set && config->managed_server) set = check_server_address(*config->managed_server);
  // The error keeps its own text and gains the key and value as context.
  if (!set)
    return std::move(set).error().context(agent_core::config::invalid_value_text(key, value));
  if (auto w = agent_core::config::write_config_file(path, *config); !w) return w;
  // Nothing is printed when the write fails, and its error is returned unchanged.
  out << "Updated " << key << " in " << agent_core::config::display_path(path) << "\n";
  out.flush();
  return Ok();
}

Result<void> command_toggle_metric_set(const std::filesystem::path& path, MetricSet set,
                                       bool enable, std::ostream& out) {
  auto config = unmanaged_defaults_and_file(path);
  if (!config) return std::move(config).error();
  // The change is made only in memory, and it is persisted by the write below.
  switch_metric_set(*config, set, enable);
  if (auto w = agent_core::config::write_config_file(path, *config); !w) return w;
  out << (enable ? "Enabled" : "Disabled") << " metric set " << debug_name(set) << " in "
      << agent_core::config::display_path(path) << "\n";
  out.flush();
  return Ok();
}

// Reads only the config it is given, with no file or agent I/O.
void command_server_status(const AgentConfig& c, std::ostream& out) {
  if (!c.managed_server) {
    out << "Not connected to any KORVEN-Vigil (standalone)\n";
    out.flush();
    return;
  }
  out << "Managed by KORVEN-Vigil\n";
  out << "  Server: " << *c.managed_server << "\n";
  out << "  Cluster ID: " << c.managed_cluster_id.value_or("-") << "\n";
  // Without a stored node id, the id is worked out again from the current HOSTNAME.
  out << "  Node ID: " << (c.managed_node_id ? *c.managed_node_id : default_node_id()) << "\n";
  // The state is CONNECTED exactly when a last-contact time is recorded, and DEGRADED otherwise.
  if (c.managed_last_contact_unix_ms) {
    out << "  Last contact (unix ms): " << *c.managed_last_contact_unix_ms << "\n";
    out << "  State: CONNECTED\n";
  } else {
    out << "  Last contact: unknown (degraded)\n";
    out << "  State: DEGRADED\n";
  }
  out.flush();
}

Result<void> command_server_connect(const std::filesystem::path& path, const AgentConfig& config,
                                    std::string_view address, std::optional<std::string> token,
                                    const agent_core::Clock& clock, std::ostream& out,
                                    std::ostream& err) {
  // connect does not refuse a node that is already managed. Only a blank address is refused, and
  // it is named under "ADDRESS".
  if (auto checked = check_server_address(address); !checked)
    return std::move(checked).error().context(
        agent_core::config::invalid_value_text("ADDRESS", address));
  AgentConfig c = config;
  // Read before token is moved into connect_managed.
  const bool has_token = token.has_value();
  connect_managed(c, std::string(address), std::move(token), default_node_id(),
                  clock.now_unix_ms());
  if (auto w = agent_core::config::write_config_file(path, c); !w) return w;
  // The readability warning goes to err after a successful write and never fails the command.
  if (has_token) {
    if (auto warning = agent_core::config::readable_token_warning(path))
      err << "warning: " << *warning << "\n";
  }
  out << "Connected to KORVEN-Vigil at " << address << "\n";
  if (has_token) out << "Join token persisted\n";
  out.flush();
  return Ok();
}

Result<void> command_server_disconnect(const std::filesystem::path& path, const AgentConfig& config,
                                       std::ostream& out) {
  AgentConfig c = config;
  // All five managed fields are cleared, and every other setting in the config is written back as
  // it was.
  c.managed_server.reset();
  c.managed_cluster_id.reset();
  c.managed_node_id.reset();
  c.managed_join_token.reset();
  c.managed_last_contact_unix_ms.reset();
  if (auto w = agent_core::config::write_config_file(path, c); !w) return w;
  out << "Disconnected from KORVEN-Vigil; standalone mode restored\n";
  out.flush();
  return Ok();
}

}  // namespace korven_core
