/*
 * Builds the agent's effective configuration from defaults and overrides, masks its secrets and
 * renders it as one-line debug text. The key table from config_keys() drives the merge, the
 * masking and the rendering alike, each reaching fields through the key's member pointers in table
 * order. DebugWriter accumulates the "Name { field: value, ... }" text, and the append_debug_value
 * overloads pick each field's rendering by its C++ type.
 */
#include "config/config.hpp"

#include <cstdlib>
#include <variant>

#include "config/config_keys.hpp"
#include "text/format.hpp"

namespace agent_core::config {

namespace {

// An unset, empty or non-UTF-8 variable counts as absent, so the caller falls through to its next
// choice.
std::optional<std::string> usable_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  if (!text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

void append_debug_value(std::string& out, const std::string& value) {
  text::append_debug_string(out, value);
}
void append_debug_value(std::string& out, Duration value) {
  out.append(debug_duration(value));
}
void append_debug_value(std::string& out, bool value) {
  out.append(value ? "true" : "false");
}
void append_debug_value(std::string& out, uint64_t value) {
  text::append_u64(out, value);
}
void append_debug_value(std::string& out, double value) {
  text::append_debug_double(out, value);
}
void append_debug_value(std::string& out, LogLevel value) {
  out.append(log_level_debug_name(value));
}
void append_debug_value(std::string& out, const OrchestratorConfig& value) {
  out.append(debug_form(value));
}
template <class T>
void append_debug_value(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out.append("None");
    return;
  }
  out.append("Some(");
  append_debug_value(out, *value);
  out.push_back(')');
}

// Name { field: value, ... }
class DebugWriter {
 public:
  explicit DebugWriter(std::string_view name) { out_.append(name).append(" { "); }
  template <class T>
  DebugWriter& value(std::string_view name, const T& value) {
    append_debug_value(field(name), value);
    return *this;
  }
  // A secret shows only whether it is there.
  DebugWriter& secret(std::string_view name, const std::optional<std::string>& value) {
    field(name).append(value ? "Some(" + std::string(kSecretMask) + ")" : "None");
    return *this;
  }
  std::string finish() && {
    out_.append(" }");
    return std::move(out_);
  }

 private:
  // Puts ", " before every field but the first, so fields a=1 and b=2 give "X { a: 1, b: 2 }".
  std::string& field(std::string_view name) {
    if (!first_) out_.append(", ");
    first_ = false;
    out_.append(name).append(": ");
    return out_;
  }
  std::string out_;
  bool first_ = true;
};

}  // namespace

Result<std::optional<LogLevel>> parse_log_level(const std::optional<std::string>& text) {
  // Absent text is a success holding nullopt, so callers can tell an unset level from a misspelt
  // one.
  if (!text) return std::optional<LogLevel>{};
  auto level = parse_log_level_name(*text, LevelSpelling::Lenient);
  if (!level) return std::move(level).error();
  return std::optional<LogLevel>(*level);
}

OrchestratorConfig OrchestratorConfig::from_command_line() {
  OrchestratorConfig section;
  section.enabled = true;
  section.enable_zombie_reaper = true;
  return section;
}

std::string default_local_tsdb_path() {
  // XDG_DATA_HOME wins over HOME: with XDG_DATA_HOME unset and HOME=/home/a the store lands under
  // /home/a/.local/share.
  if (auto xdg = usable_env("XDG_DATA_HOME")) return *xdg + "/korven/tsdb";
  if (auto home = usable_env("HOME")) return *home + "/.local/share/korven/tsdb";
  return "/var/lib/korven/tsdb";
}

AgentConfig AgentConfig::defaults() {
  AgentConfig config;
  config.listen_address = "0.0.0.0:9100";
  config.scrape_interval = Duration::from_secs(5);
  config.local_tsdb_path = default_local_tsdb_path();
  config.app_metrics_url = "http://127.0.0.1:8000/metrics";
  return config;
}

void AgentConfig::apply_overrides(ConfigOverrides o) {
  for (const ConfigKey& key : config_keys()) {
    std::visit(
        [&](auto fields) {
          // Each key's fields pair a member of ConfigOverrides with the AgentConfig member it
          // feeds; for a DoublyOptional field the moved value is itself an optional, so an engaged
          // outer optional holding nullopt clears the field.
          auto& value = o.*fields.in_overrides;
          if (value) this->*fields.in_config = std::move(*value);
        },
        key.fields);
  }
}

AgentConfig with_masked_secrets(AgentConfig config, std::string_view mask) {
  for (const ConfigKey& key : config_keys()) {
    if (key.kind != KeyKind::Secret) continue;
    auto& secret = config.*std::get<SecretFields>(key.fields).in_config;
    // An absent secret stays absent, so the masked copy still shows whether each secret was set.
    if (secret) secret = std::string(mask);
  }
  // The orchestrator token sits inside a section value, which the key loop does not reach, so it
  // is masked here.
  if (config.orchestrator && config.orchestrator->token)
    config.orchestrator->token = std::string(mask);
  return config;
}

std::string debug_form(const OrchestratorConfig& s) {
  DebugWriter w("OrchestratorConfig");
  w.value("enabled", s.enabled).value("allow_public", s.allow_public).secret("token", s.token);
  for (const SectionSwitch& sw : kOrchestratorSwitches) w.value(sw.name, s.*sw.field);
  return std::move(w).finish();
}

std::string debug_form(const AgentConfig& c) {
  DebugWriter w("AgentConfig");
  for (const ConfigKey& key : config_keys()) {
    // Secret keys go through secret(), so their text never enters the output; the orchestrator
    // section reaches the OrchestratorConfig form of debug_form, which masks its own token.
    if (key.kind == KeyKind::Secret) {
      w.secret(key.name, c.*std::get<SecretFields>(key.fields).in_config);
      continue;
    }
    std::visit([&](auto fields) { w.value(key.name, c.*fields.in_config); }, key.fields);
  }
  return std::move(w).finish();
}

}  // namespace agent_core::config
