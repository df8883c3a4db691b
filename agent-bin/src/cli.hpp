#pragma once
// The command line: options (each with its KORVEN_ variable), subcommands, help and usage errors.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/env_lookup.hpp"

namespace korven_core {

enum class MetricsProfile { Basic, Full, GpuOnly, PowerOnly };
enum class MetricSet { Host, Gpu, Power, Mcp, App, All };

std::string_view debug_name(MetricsProfile profile);
std::string_view debug_name(MetricSet set);

enum class ConfigCommand { Show, Set };
enum class ServerCommand { Connect, Disconnect, Status };

struct Command {
  enum class Kind {
    Daemon,
    Status,
    Metrics,
    EnableMetricSet,
    DisableMetricSet,
    Profiles,
    Diagnostics,
    Cli,
    Config,
    Server
  };
  Kind kind = Kind::Daemon;
  MetricsProfile profile = MetricsProfile::Basic;  // Metrics
  MetricSet set = MetricSet::Host;                 // EnableMetricSet, DisableMetricSet
  ConfigCommand config = ConfigCommand::Show;      // Config
  std::string key_value;                           // Config Set
  ServerCommand server = ServerCommand::Status;    // Server
  std::string address;                             // Server Connect
  std::optional<std::string> token;                // Server Connect --token
};

struct Cli {
  std::optional<std::string> config;
  bool no_color = false;  // --no-color, or NO_COLOR set to any non-empty text
  std::optional<std::string> listen_address;
  std::optional<std::string> scrape_interval;
  std::optional<bool> enable_cpu;
  std::optional<bool> enable_memory;
  std::optional<bool> enable_disk;
  std::optional<bool> enable_network;
  std::optional<bool> enable_gpu;
  std::optional<bool> enable_gpu_amd;
  std::optional<bool> enable_gpu_mig;
  std::optional<bool> enable_gpu_events;
  std::optional<std::string> gpu_visible_devices;
  std::optional<std::string> mig_config_devices;
  std::optional<bool> k8s_mode;
  std::optional<bool> enable_power;
  std::optional<double> node_power_envelope_watts;
  std::optional<bool> enable_local_tsdb;
  std::optional<std::string> local_tsdb_path;
  std::optional<uint64_t> local_tsdb_retention_hours;
  std::optional<uint64_t> local_tsdb_max_disk_mb;
  std::optional<std::string> managed_server;
  std::optional<std::string> managed_cluster_id;
  std::optional<std::string> managed_node_id;
  std::optional<bool> enable_orchestrator;
  std::optional<bool> enable_app;
  std::optional<std::string> app_metrics_url;
  std::optional<std::string> log_level;
  std::optional<Command> command;
  // The options whose value came from their variable, named as in the option table
  // ("scrape_interval"), so that a check made after parsing can say where a value came from.
  std::vector<std::string> from_env;
};

// What the parser prints instead of returning a Cli: help (status 0, standard output) or a
// usage error (status 2, standard error).
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

// args[0] is the program's own name (its file name is shown in usage lines).
std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args,
                                     const agent_core::EnvLookup& env);

// The context that a check made after parsing adds to the error of an option's value, in the
// words of the parser's own refusals: "--scrape-interval: invalid value 'abc'", with
// " (from KORVEN_SCRAPE_INTERVAL)" after the option when the value came from its variable.
std::string invalid_value_context(const Cli& cli, std::string_view name, std::string_view value);

}  // namespace korven_core
