#pragma once
// The agent's configuration: the effective record (AgentConfig) with its built-in defaults,
// the override record (ConfigOverrides) that the file and the command line produce, and the
// rule that merges one into the other. Each key's name, kind and fields stand in the table of
// config_keys.hpp; the TOML file form lives in config_file.hpp and the files beside it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/log_level.hpp"
#include "base/result.hpp"
#include "config/duration.hpp"

namespace agent_core::config {

// The lenient reading of the command line, its variables and `config set`: ASCII case is
// ignored and "warning" means warn. Absent gives absent; anything else is the error
// "unknown log level <lower-cased text>".
Result<std::optional<LogLevel>> parse_log_level(const std::optional<std::string>& text);

struct ConfigOverrides;

// The orchestrator section. Carried whole: never merged field by field.
struct OrchestratorConfig {
  bool enabled = false;
  bool allow_public = false;
  std::optional<std::string> token;
  bool enable_zombie_reaper = false;
  bool enable_turbo_mode = false;
  bool enable_bin_packing = false;
  bool enable_flash_preemption = false;
  bool enable_dataset_prefetch = false;
  bool enable_bandwidth_reserve = false;
  bool enable_fs_cleanup = false;

  // The section that `--enable-orchestrator true` builds: enabled, the zombie reaper on,
  // nothing else.
  static OrchestratorConfig from_command_line();

  friend bool operator==(const OrchestratorConfig&, const OrchestratorConfig&) = default;
};

struct AgentConfig {
  std::string listen_address;
  Duration scrape_interval;
  bool enable_cpu = true;
  bool enable_memory = true;
  bool enable_disk = true;
  bool enable_network = true;
  bool enable_gpu = true;
  bool enable_gpu_amd = false;
  bool enable_power = true;
  bool enable_gpu_mig = false;
  bool enable_gpu_events = false;
  std::optional<std::string> gpu_visible_devices;
  std::optional<std::string> mig_config_devices;
  bool k8s_mode = false;
  bool enable_mcp = false;
  bool enable_app = false;
  bool enable_rack_thermals = false;
  std::optional<std::string> managed_server;
  std::optional<std::string> managed_cluster_id;
  std::optional<std::string> managed_node_id;
  std::optional<std::string> managed_join_token;
  std::optional<uint64_t> managed_last_contact_unix_ms;
  std::optional<double> node_power_envelope_watts;
  bool enable_local_tsdb = true;
  std::string local_tsdb_path;
  uint64_t local_tsdb_retention_hours = 48;
  uint64_t local_tsdb_max_disk_mb = 2048;
  LogLevel log_level = LogLevel::Info;
  std::optional<OrchestratorConfig> orchestrator;
  std::string app_metrics_url;

  // The built-in defaults; reads XDG_DATA_HOME and HOME once for the store directory.
  static AgentConfig defaults();

  // Present keys replace values; absent keys leave them. Consumes the overrides.
  void apply_overrides(ConfigOverrides overrides);

  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

// Present-and-empty (an engaged outer optional holding nullopt) clears the field.
template <class T>
using DoublyOptional = std::optional<std::optional<T>>;

struct ConfigOverrides {
  std::optional<std::string> listen_address;
  std::optional<Duration> scrape_interval;
  std::optional<bool> enable_cpu;
  std::optional<bool> enable_memory;
  std::optional<bool> enable_disk;
  std::optional<bool> enable_network;
  std::optional<bool> enable_gpu;
  std::optional<bool> enable_gpu_amd;
  std::optional<bool> enable_power;
  std::optional<bool> enable_gpu_mig;
  std::optional<bool> enable_gpu_events;
  DoublyOptional<std::string> gpu_visible_devices;
  DoublyOptional<std::string> mig_config_devices;
  std::optional<bool> k8s_mode;
  std::optional<bool> enable_mcp;
  std::optional<bool> enable_app;
  std::optional<bool> enable_rack_thermals;
  DoublyOptional<std::string> managed_server;
  DoublyOptional<std::string> managed_cluster_id;
  DoublyOptional<std::string> managed_node_id;
  DoublyOptional<std::string> managed_join_token;
  DoublyOptional<uint64_t> managed_last_contact_unix_ms;
  std::optional<double> node_power_envelope_watts;
  std::optional<bool> enable_local_tsdb;
  std::optional<std::string> local_tsdb_path;
  std::optional<uint64_t> local_tsdb_retention_hours;
  std::optional<uint64_t> local_tsdb_max_disk_mb;
  std::optional<LogLevel> log_level;
  std::optional<OrchestratorConfig> orchestrator;
  std::optional<std::string> app_metrics_url;
};

// The default store directory: $XDG_DATA_HOME/korven/tsdb, else $HOME/.local/share/korven/tsdb,
// else /var/lib/korven/tsdb. A variable that is empty or not valid UTF-8 counts as unset.
std::string default_local_tsdb_path();

// The fixed text standing for a secret wherever the configuration is shown.
inline constexpr std::string_view kSecretMask = "<redacted>";

// A copy in which the join token and the orchestrator token, where present, are replaced by
// `mask`.
AgentConfig with_masked_secrets(AgentConfig config, std::string_view mask);

// One-line debug form: AgentConfig { listen_address: "0.0.0.0:9100", scrape_interval: 5s, ... }.
// Tokens are always shown masked: Some(<redacted>) or None.
std::string debug_form(const AgentConfig& config);
std::string debug_form(const OrchestratorConfig& section);

}  // namespace agent_core::config
