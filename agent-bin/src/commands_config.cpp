#include "commands_config.hpp"

#include <cstdlib>
#include <ostream>

#include "config_check.hpp"
#include "config_file.hpp"
#include "format.hpp"
#include "managed_connect.hpp"
#include "metric_sets.hpp"

namespace korven_core {

using agent_core::AgentConfig;
using agent_core::Error;
using agent_core::Ok;
using agent_core::Result;

namespace {

Result<AgentConfig> unmanaged_defaults_and_file(const std::filesystem::path& path) {
  auto config = agent_core::load_defaults_and_file(path);
  if (!config) return config;
  if (config->managed_server) {
    return Error("This node is managed by KORVEN-Vigil (" + *config->managed_server +
                 "); local control is disabled");
  }
  return config;
}

Result<bool> parse_switch(std::string_view v) {
  if (v == "true") return true;
  if (v == "false") return false;
  return Error("provided string was not `true` or `false`");
}

Result<uint64_t> parse_unsigned(std::string_view v) {
  if (v.empty()) return Error("cannot parse integer from empty string");
  size_t i = v[0] == '+' ? 1 : 0;
  if (i == v.size()) return Error("invalid digit found in string");
  uint64_t n = 0;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return Error("invalid digit found in string");
    uint64_t d = static_cast<uint64_t>(v[i] - '0');
    if (n > (UINT64_MAX - d) / 10) return Error("number too large to fit in target type");
    n = n * 10 + d;
  }
  return n;
}

Result<double> parse_real(std::string_view v) {
  if (v.empty()) return Error("cannot parse float from empty string");
  if (auto d = agent_core::format::parse_f64(v)) return *d;
  return Error("invalid float literal");
}

// A server address of blanks only would put the node in managed mode under no server, so that
// every local change is refused naming none; the console refuses it too.
Result<void> check_server_address(std::string_view address) {
  if (address.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos)
    return Error("the server address is empty");
  return Ok();
}

// Sets one key from its text; false when `config set` does not know the key.
Result<bool> set_key(AgentConfig& c, std::string_view key, std::string_view value) {
  auto flag = [&](bool& field) -> Result<bool> {
    auto b = parse_switch(value);
    if (!b) return std::move(b).error();
    field = *b;
    return true;
  };
  auto text = [&](std::optional<std::string>& field) -> Result<bool> {
    field = std::string(value);
    return true;
  };
  if (key == "listen_address") {
    c.listen_address = std::string(value);
    return true;
  }
  if (key == "scrape_interval") {
    auto d = agent_core::parse_duration(value);
    if (!d) return std::move(d).error();
    c.scrape_interval = *d;
    return true;
  }
  if (key == "enable_cpu") return flag(c.enable_cpu);
  if (key == "enable_memory") return flag(c.enable_memory);
  if (key == "enable_disk") return flag(c.enable_disk);
  if (key == "enable_network") return flag(c.enable_network);
  if (key == "enable_gpu") return flag(c.enable_gpu);
  if (key == "enable_power") return flag(c.enable_power);
  if (key == "enable_mcp") return flag(c.enable_mcp);
  if (key == "enable_app") return flag(c.enable_app);
  if (key == "enable_rack_thermals") return flag(c.enable_rack_thermals);
  if (key == "managed_server") {
    if (auto address = check_server_address(value); !address) return std::move(address).error();
    return text(c.managed_server);
  }
  if (key == "managed_cluster_id") return text(c.managed_cluster_id);
  if (key == "managed_node_id") return text(c.managed_node_id);
  if (key == "managed_join_token") return text(c.managed_join_token);
  if (key == "managed_last_contact_unix_ms") {
    auto n = parse_unsigned(value);
    if (!n) return std::move(n).error();
    c.managed_last_contact_unix_ms = *n;
    return true;
  }
  if (key == "node_power_envelope_watts") {
    auto d = parse_real(value);
    if (!d) return std::move(d).error();
    c.node_power_envelope_watts = *d;
    return true;
  }
  if (key == "log_level") {
    auto level = agent_core::parse_log_level(std::string(value));
    if (!level) return std::move(level).error();
    c.log_level = **level;
    return true;
  }
  return false;
}

}  // namespace

std::string default_node_id() {
  const char* host = std::getenv("HOSTNAME");
  if (host == nullptr || !agent_core::format::is_valid_utf8(host)) return "node-unknown";
  return host;
}

Result<void> command_config_show(const std::filesystem::path& path, const AgentConfig& config,
                                 std::ostream& out) {
  auto text = agent_core::config_to_toml(agent_core::with_masked_secrets(config, kShownSecret));
  if (!text) return std::move(text).error();
  out << "Config path: " << agent_core::display_path(path) << "\n" << *text << "\n";
  out.flush();
  return Ok();
}

Result<void> command_config_set(const std::filesystem::path& path, std::string_view key_value,
                                std::ostream& out) {
  size_t eq = key_value.find('=');
  if (eq == std::string_view::npos) return Error("use key=value syntax");
  std::string_view key = key_value.substr(0, eq);
  std::string_view value = key_value.substr(eq + 1);
  auto config = unmanaged_defaults_and_file(path);
  if (!config) return std::move(config).error();
  auto known = set_key(*config, key, value);
  if (!known) return std::move(known).error().context(agent_core::invalid_value_text(key, value));
  if (!*known) return Error("unknown config key " + std::string(key));
  if (auto w = agent_core::write_config_file(path, *config); !w) return w;
  out << "Updated " << key << " in " << agent_core::display_path(path) << "\n";
  out.flush();
  return Ok();
}

Result<void> command_toggle_metric_set(const std::filesystem::path& path, MetricSet set,
                                       bool enable, std::ostream& out) {
  auto config = unmanaged_defaults_and_file(path);
  if (!config) return std::move(config).error();
  switch_metric_set(*config, set, enable);
  if (auto w = agent_core::write_config_file(path, *config); !w) return w;
  out << (enable ? "Enabled" : "Disabled") << " metric set " << debug_name(set) << " in "
      << agent_core::display_path(path) << "\n";
  out.flush();
  return Ok();
}

void command_server_status(const AgentConfig& c, std::ostream& out) {
  if (!c.managed_server) {
    out << "Not connected to any KORVEN-Vigil (standalone)\n";
    out.flush();
    return;
  }
  out << "Managed by KORVEN-Vigil\n";
  out << "  Server: " << *c.managed_server << "\n";
  out << "  Cluster ID: " << c.managed_cluster_id.value_or("-") << "\n";
  out << "  Node ID: " << (c.managed_node_id ? *c.managed_node_id : default_node_id()) << "\n";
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
  if (auto checked = check_server_address(address); !checked)
    return std::move(checked).error().context(agent_core::invalid_value_text("ADDRESS", address));
  AgentConfig c = config;
  const bool has_token = token.has_value();
  connect_managed(c, std::string(address), std::move(token), default_node_id(),
                  clock.now_unix_ms());
  if (auto w = agent_core::write_config_file(path, c); !w) return w;
  if (has_token) {
    if (auto warning = agent_core::readable_token_warning(path))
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
  c.managed_server.reset();
  c.managed_cluster_id.reset();
  c.managed_node_id.reset();
  c.managed_join_token.reset();
  c.managed_last_contact_unix_ms.reset();
  if (auto w = agent_core::write_config_file(path, c); !w) return w;
  out << "Disconnected from KORVEN-Vigil; standalone mode restored\n";
  out.flush();
  return Ok();
}

}  // namespace korven_core
