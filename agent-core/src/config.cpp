/*
 * Builds the agent's configuration: the defaults, log-level names and parsing, the default local
 * store path taken from the environment, overrides laid over the current values one field at a
 * time, and a debug text of the whole configuration that shows secrets only as a mask. An override
 * changes only the fields it carries, and every other field keeps its value. DebugWriter builds
 * the "Name { a: x, b: y }" form: each field call adds its separator and name, and finish closes
 * the braces.
 */
#include "config.hpp"

#include <cmath>
#include <cstdlib>

#include "format.hpp"

namespace agent_core {

namespace {

// A variable that is unset, empty or not valid UTF-8 counts as absent, so the caller falls through
// to its next choice.
std::optional<std::string> usable_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  if (!format::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Overwrites the field only when the override holds a value; an empty override leaves the field as
// it was.
template <class T>
void take(T& field, std::optional<T>& value) {
  if (value) field = std::move(*value);
}

// For an optional field: the field is replaced, by what the override holds, only when the override
// itself is present.
template <class T>
void take(std::optional<T>& field, DoublyOptional<T>& value) {
  if (value) field = std::move(*value);
}

class DebugWriter {
 public:
  // Opens with "Name { "; with finish adding " }", one boolean field gives e.g. "AgentConfig {
  // enable_cpu: true }".
  explicit DebugWriter(std::string_view name) { out_.append(name).append(" { "); }
  // The separator goes before every field but the first, so the text never has a leading or
  // trailing comma.
  DebugWriter& field(std::string_view name) {
    if (!first_) out_.append(", ");
    first_ = false;
    out_.append(name).append(": ");
    return *this;
  }
  DebugWriter& text(std::string_view name, std::string_view value) {
    field(name);
    format::append_debug_string(out_, value);
    return *this;
  }
  DebugWriter& boolean(std::string_view name, bool value) {
    field(name).out_.append(value ? "true" : "false");
    return *this;
  }
  DebugWriter& u64(std::string_view name, uint64_t value) {
    field(name);
    format::append_u64(out_, value);
    return *this;
  }
  DebugWriter& raw(std::string_view name, std::string_view value) {
    field(name).out_.append(value);
    return *this;
  }
  DebugWriter& opt_text(std::string_view name, const std::optional<std::string>& value) {
    field(name);
    if (!value) {
      out_.append("None");
    } else {
      out_.append("Some(");
      format::append_debug_string(out_, *value);
      out_.push_back(')');
    }
    return *this;
  }
  // Only whether a secret is set is written: a set one prints as Some(mask), never its own text.
  DebugWriter& secret(std::string_view name, const std::optional<std::string>& value) {
    field(name);
    if (!value) {
      out_.append("None");
    } else {
      out_.append("Some(").append(kSecretMask).append(")");
    }
    return *this;
  }
  // Callable only on an rvalue, as std::move(w).finish(), so the built string is moved out and the
  // writer is not used again.
  std::string finish() && {
    out_.append(" }");
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace

// Capitalised names for the debug form, e.g. Warn gives "Warn".
std::string_view log_level_debug_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "Error";
    case LogLevel::Warn:
      return "Warn";
    case LogLevel::Info:
      return "Info";
    case LogLevel::Debug:
      return "Debug";
    case LogLevel::Trace:
      return "Trace";
  }
  // Reached only for a value outside the named levels, which then reads as Info.
  return "Info";
}

// Lower-case names, e.g. Debug gives "debug"; a value outside the named levels gives "info".
std::string_view log_level_file_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "error";
    case LogLevel::Warn:
      return "warn";
    case LogLevel::Info:
      return "info";
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Trace:
      return "trace";
  }
  return "info";
}

// No text means no level was chosen, which is not an error. Matching ignores ASCII case, and
// "warning" also gives Warn: "DEBUG" lowers to "debug" and gives Debug, while "Verbose" fails with
// an error naming "verbose".
Result<std::optional<LogLevel>> parse_log_level(const std::optional<std::string>& text) {
  if (!text) return std::optional<LogLevel>{};
  std::string lower = *text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "error") return std::optional<LogLevel>(LogLevel::Error);
  if (lower == "warn" || lower == "warning") return std::optional<LogLevel>(LogLevel::Warn);
  if (lower == "info") return std::optional<LogLevel>(LogLevel::Info);
  if (lower == "debug") return std::optional<LogLevel>(LogLevel::Debug);
  if (lower == "trace") return std::optional<LogLevel>(LogLevel::Trace);
  return Error("unknown log level " + lower);
}

// From the command line the orchestrator is enabled with the zombie reaper on; its other fields
// keep their defaults.
OrchestratorConfig OrchestratorConfig::from_command_line() {
  OrchestratorConfig section;
  section.enabled = true;
  section.enable_zombie_reaper = true;
  return section;
}

// XDG_DATA_HOME comes first, then HOME, then the system path: with no XDG_DATA_HOME and HOME set
// to /home/a, the result is /home/a/.local/share/korven/tsdb.
std::string default_local_tsdb_path() {
  if (auto xdg = usable_env("XDG_DATA_HOME")) return *xdg + "/korven/tsdb";
  if (auto home = usable_env("HOME")) return *home + "/.local/share/korven/tsdb";
  return "/var/lib/korven/tsdb";
}

// Fields not set here keep their member defaults.
AgentConfig AgentConfig::defaults() {
  AgentConfig config;
  config.listen_address = "0.0.0.0:9100";
  config.scrape_interval = Duration::from_secs(5);
  config.local_tsdb_path = default_local_tsdb_path();
  config.app_metrics_url = "http://127.0.0.1:8000/metrics";
  return config;
}

void AgentConfig::apply_overrides(ConfigOverrides o) {
  take(listen_address, o.listen_address);
  take(scrape_interval, o.scrape_interval);
  take(enable_cpu, o.enable_cpu);
  take(enable_memory, o.enable_memory);
  take(enable_disk, o.enable_disk);
  take(enable_network, o.enable_network);
  take(enable_gpu, o.enable_gpu);
  take(enable_gpu_amd, o.enable_gpu_amd);
  take(enable_power, o.enable_power);
  take(enable_gpu_mig, o.enable_gpu_mig);
  take(enable_gpu_events, o.enable_gpu_events);
  take(gpu_visible_devices, o.gpu_visible_devices);
  take(mig_config_devices, o.mig_config_devices);
  take(k8s_mode, o.k8s_mode);
  take(enable_mcp, o.enable_mcp);
  take(enable_app, o.enable_app);
  take(enable_rack_thermals, o.enable_rack_thermals);
  take(managed_server, o.managed_server);
  take(managed_cluster_id, o.managed_cluster_id);
  take(managed_node_id, o.managed_node_id);
  take(managed_join_token, o.managed_join_token);
  take(managed_last_contact_unix_ms, o.managed_last_contact_unix_ms);
  // A present override replaces the envelope with what it holds, as take does for the other
  // optional fields.
  if (o.node_power_envelope_watts) node_power_envelope_watts = *o.node_power_envelope_watts;
  take(enable_local_tsdb, o.enable_local_tsdb);
  take(local_tsdb_path, o.local_tsdb_path);
  take(local_tsdb_retention_hours, o.local_tsdb_retention_hours);
  take(local_tsdb_max_disk_mb, o.local_tsdb_max_disk_mb);
  take(log_level, o.log_level);
  // The orchestrator section is replaced whole, not merged field by field with the current one.
  if (o.orchestrator) orchestrator = std::move(*o.orchestrator);
  take(app_metrics_url, o.app_metrics_url);
}

// Works on a copy taken by value and returns it; a secret that is absent stays absent, so the mask
// shows only that one was set.
AgentConfig with_masked_secrets(AgentConfig config, std::string_view mask) {
  if (config.managed_join_token) config.managed_join_token = std::string(mask);
  if (config.orchestrator && config.orchestrator->token)
    config.orchestrator->token = std::string(mask);
  return config;
}

std::string debug_form(const OrchestratorConfig& s) {
  DebugWriter w("OrchestratorConfig");
  w.boolean("enabled", s.enabled)
      .boolean("allow_public", s.allow_public)
      .secret("token", s.token)
      .boolean("enable_zombie_reaper", s.enable_zombie_reaper)
      .boolean("enable_turbo_mode", s.enable_turbo_mode)
      .boolean("enable_bin_packing", s.enable_bin_packing)
      .boolean("enable_flash_preemption", s.enable_flash_preemption)
      .boolean("enable_dataset_prefetch", s.enable_dataset_prefetch)
      .boolean("enable_bandwidth_reserve", s.enable_bandwidth_reserve)
      .boolean("enable_fs_cleanup", s.enable_fs_cleanup);
  return std::move(w).finish();
}

// Fields with no writer call of their own (the last-contact time, the envelope, the log level) are
// formatted here as Some(...) or None and written raw.
std::string debug_form(const AgentConfig& c) {
  DebugWriter w("AgentConfig");
  w.text("listen_address", c.listen_address)
      .raw("scrape_interval", debug_duration(c.scrape_interval))
      .boolean("enable_cpu", c.enable_cpu)
      .boolean("enable_memory", c.enable_memory)
      .boolean("enable_disk", c.enable_disk)
      .boolean("enable_network", c.enable_network)
      .boolean("enable_gpu", c.enable_gpu)
      .boolean("enable_gpu_amd", c.enable_gpu_amd)
      .boolean("enable_power", c.enable_power)
      .boolean("enable_gpu_mig", c.enable_gpu_mig)
      .boolean("enable_gpu_events", c.enable_gpu_events)
      .opt_text("gpu_visible_devices", c.gpu_visible_devices)
      .opt_text("mig_config_devices", c.mig_config_devices)
      .boolean("k8s_mode", c.k8s_mode)
      .boolean("enable_mcp", c.enable_mcp)
      .boolean("enable_app", c.enable_app)
      .boolean("enable_rack_thermals", c.enable_rack_thermals)
      .opt_text("managed_server", c.managed_server)
      .opt_text("managed_cluster_id", c.managed_cluster_id)
      .opt_text("managed_node_id", c.managed_node_id)
      .secret("managed_join_token", c.managed_join_token);
  std::string value;
  if (c.managed_last_contact_unix_ms) {
    value = "Some(";
    format::append_u64(value, *c.managed_last_contact_unix_ms);
    value.push_back(')');
  } else {
    value = "None";
  }
  w.raw("managed_last_contact_unix_ms", value);
  if (c.node_power_envelope_watts) {
    value = "Some(";
    format::append_debug_double(value, *c.node_power_envelope_watts);
    value.push_back(')');
  } else {
    value = "None";
  }
  w.raw("node_power_envelope_watts", value)
      .boolean("enable_local_tsdb", c.enable_local_tsdb)
      .text("local_tsdb_path", c.local_tsdb_path)
      .u64("local_tsdb_retention_hours", c.local_tsdb_retention_hours)
      .u64("local_tsdb_max_disk_mb", c.local_tsdb_max_disk_mb)
      .raw("log_level", log_level_debug_name(c.log_level));
  // The nested section uses its own debug form, so its token is masked there too.
  if (c.orchestrator) {
    w.raw("orchestrator", "Some(" + debug_form(*c.orchestrator) + ")");
  } else {
    w.raw("orchestrator", "None");
  }
  w.text("app_metrics_url", c.app_metrics_url);
  return std::move(w).finish();
}

}  // namespace agent_core
