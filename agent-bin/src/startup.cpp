/*
 * Turns parsed arguments into an effective configuration and dispatches the chosen command.
 * run_startup resolves the config path and builds the configuration: defaults first, then the file
 * when present, then command-line overrides. It then switches on the command kind. The daemon path
 * checks the scrape interval and installs logging before it runs the agent, while the other
 * commands reach the running agent through a client or edit the file at the resolved path. A
 * failure while building the configuration ends every command, even profiles, which never reads
 * it.
 */
#include "startup.hpp"

#include <cstdlib>
#include <iostream>

#include "base/logging.hpp"
#include "client.hpp"
#include "commands_client.hpp"
#include "commands_config.hpp"
#include "config/config_check.hpp"
#include "config/config_file.hpp"
#include "console/console.hpp"
#include "daemon.hpp"

namespace korven_core {

using agent_core::Result;
using agent_core::config::AgentConfig;
using agent_core::config::ConfigOverrides;

std::filesystem::path resolve_config_path(const Cli& cli) {
  // The default is a relative path, so it resolves against the working directory.
  if (cli.config) return std::filesystem::path(*cli.config);
  return std::filesystem::path("korven.toml");
}

Result<ConfigOverrides> cli_to_overrides(const Cli& cli) {
  ConfigOverrides o;
  if (cli.scrape_interval) {
    auto d = agent_core::config::parse_duration(*cli.scrape_interval);
    // A bad interval fails with context naming scrape_interval and the text given, and no
    // overrides are returned.
    if (!d)
      return std::move(d).error().context(
          invalid_value_context(cli, "scrape_interval", *cli.scrape_interval));
    o.scrape_interval = *d;
  }
  // These fields are copied whether set or not; the guarded ones below are copied only when the
  // command line has them.
  o.listen_address = cli.listen_address;
  o.enable_cpu = cli.enable_cpu;
  o.enable_memory = cli.enable_memory;
  o.enable_disk = cli.enable_disk;
  o.enable_network = cli.enable_network;
  o.enable_gpu = cli.enable_gpu;
  o.enable_gpu_amd = cli.enable_gpu_amd;
  o.enable_gpu_mig = cli.enable_gpu_mig;
  o.enable_gpu_events = cli.enable_gpu_events;
  o.k8s_mode = cli.k8s_mode;
  o.enable_power = cli.enable_power;
  o.enable_local_tsdb = cli.enable_local_tsdb;
  o.enable_app = cli.enable_app;
  if (cli.gpu_visible_devices) o.gpu_visible_devices = cli.gpu_visible_devices;
  if (cli.mig_config_devices) o.mig_config_devices = cli.mig_config_devices;
  if (cli.managed_server) o.managed_server = cli.managed_server;
  if (cli.managed_cluster_id) o.managed_cluster_id = cli.managed_cluster_id;
  if (cli.managed_node_id) o.managed_node_id = cli.managed_node_id;
  o.node_power_envelope_watts = cli.node_power_envelope_watts;
  o.local_tsdb_path = cli.local_tsdb_path;
  o.local_tsdb_retention_hours = cli.local_tsdb_retention_hours;
  o.local_tsdb_max_disk_mb = cli.local_tsdb_max_disk_mb;
  // Only an explicit true fills the orchestrator override, so unset or false leaves it as the
  // defaults and file made it.
  if (cli.enable_orchestrator == true)
    o.orchestrator = agent_core::config::OrchestratorConfig::from_command_line();
  o.app_metrics_url = cli.app_metrics_url;
  auto level = agent_core::config::parse_log_level(cli.log_level);
  // The context shows an empty string when no log level was given on the command line.
  if (!level)
    return std::move(level).error().context(
        invalid_value_context(cli, "log_level", cli.log_level.value_or("")));
  o.log_level = *level;
  return o;
}

Result<AgentConfig> effective_config(const Cli& cli, const std::filesystem::path& path) {
  AgentConfig config = AgentConfig::defaults();
  // A missing file is not an error; only one that exists but fails to load stops the build, with
  // its displayed path in the context.
  if (agent_core::config::config_file_present(path)) {
    auto file = agent_core::config::load_config_file(path);
    if (!file)
      return std::move(file).error().context("failed to read config file " +
                                             agent_core::config::display_path(path));
    config.apply_overrides(std::move(*file));
  }
  auto overrides = cli_to_overrides(cli);
  if (!overrides) return std::move(overrides).error();
  // Applied after the file, so a value given on the command line is the last one written.
  config.apply_overrides(std::move(*overrides));
  return config;
}

void init_tracing(const AgentConfig& config, bool no_color) {
  // Directives from KORVEN_LOG are combined with config.log_level; invalid ones are skipped with a
  // warning on stderr rather than failing start-up.
  const char* directives = std::getenv("KORVEN_LOG");
  std::vector<std::string> rejected;
  agent_core::logging::LoggerOptions options = agent_core::logging::filter_from_directives(
      directives == nullptr ? "" : directives, config.log_level, rejected);
  for (const std::string& bad : rejected) {
    std::cerr << "warning: ignoring invalid KORVEN_LOG directive '" << bad << "'\n";
  }
  options.color = !no_color;
  agent_core::logging::install(options);
}

namespace {

Result<void> run_daemon_path(AgentConfig config, bool no_color, boost::asio::io_context& io,
                             agent_core::runtime::BlockingPool& pool,
                             agent_core::runtime::IoThreads* connections,
                             std::function<boost::asio::awaitable<void>()> interrupted) {
  // Refused before anything starts; the commands that write the file refuse the same. The
  // listen address is the bind's to refuse, under "starting HTTP server".
  if (auto checked = agent_core::config::check_scrape_interval(config); !checked) return checked;
  init_tracing(config, no_color);
  agent_core::logging::info(
      "korven_core", "Starting KORVEN-Core with config: " + agent_core::config::debug_form(config));
  return run_daemon(std::move(config), io, pool, connections, std::move(interrupted));
}

}  // namespace

Result<void> run_startup(const Cli& cli, boost::asio::io_context& io,
                         agent_core::runtime::BlockingPool& pool,
                         agent_core::runtime::IoThreads* connections,
                         std::function<boost::asio::awaitable<void>()> interrupted,
                         std::ostream& out) {
  const std::filesystem::path path = resolve_config_path(cli);
  auto built = effective_config(cli, path);
  if (!built) return std::move(built).error();
  AgentConfig config = std::move(*built);

  // A missing command becomes a default Command; the process entry treats that same case as the
  // daemon when it decides on signals and connection loops.
  Command command = cli.command.value_or(Command{});
  switch (command.kind) {
    case Command::Kind::Daemon:
      return run_daemon_path(std::move(config), cli.no_color, io, pool, connections,
                             std::move(interrupted));
    case Command::Kind::Status:
      // Status, metrics and diagnostics each build a client for the configured listen address and
      // talk to the running agent.
      return command_status(AgentClient::create(config.listen_address), cli.no_color, out);
    case Command::Kind::Metrics:
      return command_metrics(AgentClient::create(config.listen_address), command.profile, out);
    case Command::Kind::EnableMetricSet:
      // Toggling works on the file at path, not on the merged config built above.
      return command_toggle_metric_set(path, command.set, true, out);
    case Command::Kind::DisableMetricSet:
      return command_toggle_metric_set(path, command.set, false, out);
    case Command::Kind::Profiles:
      command_profiles(out);
      return agent_core::Ok();
    case Command::Kind::Diagnostics:
      return command_diagnostics(AgentClient::create(config.listen_address), out);
    case Command::Kind::Cli: {
      AgentClient client = AgentClient::create(config.listen_address);
      console::AgentMode mode = console::agent_mode(config);
      // The console gets both the merged config and the file path, since its screens show settings
      // and can write them back.
      return console::run_console(client, cli.no_color, std::move(mode), path, config);
    }
    case Command::Kind::Config:
      if (command.config == ConfigCommand::Show) return command_config_show(path, config, out);
      return command_config_set(path, command.key_value, out);
    case Command::Kind::Server:
      switch (command.server) {
        case ServerCommand::Connect:
          // The connect command gets the system clock and stderr in addition to the output stream.
          return command_server_connect(path, config, command.address, command.token,
                                        *agent_core::system_clock(), out, std::cerr);
        case ServerCommand::Disconnect:
          return command_server_disconnect(path, config, out);
        case ServerCommand::Status:
          command_server_status(config, out);
          return agent_core::Ok();
      }
  }
  // Reached only when no case above returns, such as a kind the switch does not list.
  return agent_core::Ok();
}

}  // namespace korven_core
