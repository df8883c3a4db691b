#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <array>
#include <cstdlib>

#include "format.hpp"

namespace korven_core {

namespace fmt_ = agent_core::format;

std::string_view debug_name(MetricsProfile profile) {
  switch (profile) {
    case MetricsProfile::Basic:
      return "Basic";
    case MetricsProfile::Full:
      return "Full";
    case MetricsProfile::GpuOnly:
      return "GpuOnly";
    case MetricsProfile::PowerOnly:
      return "PowerOnly";
  }
  return "Basic";
}

std::string_view debug_name(MetricSet set) {
  switch (set) {
    case MetricSet::Host:
      return "Host";
    case MetricSet::Gpu:
      return "Gpu";
    case MetricSet::Power:
      return "Power";
    case MetricSet::Mcp:
      return "Mcp";
    case MetricSet::App:
      return "App";
    case MetricSet::All:
      return "All";
  }
  return "Host";
}

CliEnv process_cli_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

namespace {

enum class Kind { Path, Text, Switch, Real, Unsigned };

struct OptionSpec {
  std::string_view field;
  Kind kind;
  std::string_view help;
};

// In the order of the help listing.
constexpr std::array<OptionSpec, 27> kOptions{{
    {"config", Kind::Path,
     "Optional path to configuration file (TOML). Also read from `KORVEN_CONFIG`"},
    {"listen_address", Kind::Text, "Address for HTTP listener, e.g. 0.0.0.0:9100"},
    {"scrape_interval", Kind::Text, "Scrape interval (e.g. 5s, 1m)"},
    {"enable_cpu", Kind::Switch, "Enable or disable CPU collector"},
    {"enable_memory", Kind::Switch, "Enable or disable memory collector"},
    {"enable_disk", Kind::Switch, "Enable or disable disk collector"},
    {"enable_network", Kind::Switch, "Enable or disable network collector"},
    {"enable_gpu", Kind::Switch, "Enable or disable GPU collector"},
    {"enable_gpu_amd", Kind::Switch, "Enable or disable AMD GPU collector (`ROCm`)"},
    {"enable_gpu_mig", Kind::Switch,
     "Enable or disable MIG telemetry (requires GPU feature; guarded)"},
    {"enable_gpu_events", Kind::Switch,
     "Enable or disable GPU event polling (XID/ECC/retire/throttle)"},
    {"gpu_visible_devices", Kind::Text,
     "Optional filter for visible GPUs (UUIDs or indices, comma separated)"},
    {"mig_config_devices", Kind::Text,
     "Optional filter for GPUs where MIG can be managed (UUIDs or indices)"},
    {"k8s_mode", Kind::Switch, "Enable Kubernetes-compatible resource/label naming"},
    {"enable_power", Kind::Switch,
     "Enable or disable power collector (CPU/package/hwmon/BMC if available)"},
    {"node_power_envelope_watts", Kind::Real,
     "Optional node power envelope in watts (for breach flag)"},
    {"enable_local_tsdb", Kind::Switch, "Enable lightweight on-agent TSDB buffer (JSONL-backed)"},
    {"local_tsdb_path", Kind::Text, "Filesystem path for the agent TSDB (when enabled)"},
    {"local_tsdb_retention_hours", Kind::Unsigned,
     "Retention window for the on-agent TSDB (hours)"},
    {"local_tsdb_max_disk_mb", Kind::Unsigned, "Maximum disk budget for the on-agent TSDB (MB)"},
    {"managed_server", Kind::Text,
     "If set, indicates this agent is managed by an KORVEN-Vigil (read-only console)"},
    {"managed_cluster_id", Kind::Text, "Optional cluster ID when managed by server"},
    {"managed_node_id", Kind::Text, "Optional node ID when managed by server"},
    {"enable_orchestrator", Kind::Switch, "Enable KORVEN-Orchestrator (Autonomous features)"},
    {"enable_app", Kind::Switch, "Enable App/Model Awareness collector"},
    {"app_metrics_url", Kind::Text,
     "URL for application metrics (e.g. <http://127.0.0.1:8000/metrics>)"},
    {"log_level", Kind::Text, "Log level (error, warn, info, debug, trace)"},
}};

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string dashed(std::string_view s) {
  std::string out = "--";
  for (char c : s) out.push_back(c == '_' ? '-' : c);
  return out;
}

std::string quote_value(std::string_view value) {
  // Values shown in messages may hold anything; keep the message one readable line.
  return "'" + fmt_::escape_for_log(fmt_::sanitize_utf8(value)) + "'";
}

// The checks every value passes, from the command line or the environment alike.
std::string check_value(Kind kind, const std::string& value) {
  switch (kind) {
    case Kind::Path:
      if (value.empty()) return "a value is required but none was supplied";
      return "";
    case Kind::Switch:
      if (value == "true" || value == "false") return "";
      return "invalid value " + quote_value(value) + " [possible values: true, false]";
    case Kind::Unsigned:
      if (fmt_::parse_u64(value)) return "";
      return "invalid value " + quote_value(value) +
             ": expected an unsigned 64-bit decimal integer";
    case Kind::Real:
      if (fmt_::parse_f64(value)) return "";
      return "invalid value " + quote_value(value) + ": expected a real number";
    case Kind::Text:
      break;
  }
  if (!fmt_::is_valid_utf8(value))
    return "invalid value " + quote_value(value) + ": not valid UTF-8";
  return "";
}

std::string check_member(const std::string& value, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (value == n) return "";
  }
  std::string msg = "invalid value " + quote_value(value) + " [possible values: ";
  bool first = true;
  for (std::string_view n : names) {
    if (!first) msg.append(", ");
    first = false;
    msg.append(n);
  }
  msg.push_back(']');
  return msg;
}

CLI::Validator validator(std::function<std::string(const std::string&)> check) {
  return CLI::Validator([check = std::move(check)](std::string& value) { return check(value); },
                        "");
}

// Builds the path of names from the top level down to `app`, as usage lines show it.
std::string level_path(const CLI::App* app) {
  std::vector<std::string> names;
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) names.push_back(a->get_name());
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty()) out.push_back(' ');
    out.append(*it);
  }
  return out;
}

std::string usage_line(const CLI::App* app) {
  std::string out = "Usage: " + level_path(app);
  bool has_options = false;
  for (const CLI::Option* opt : app->get_options()) {
    if (!opt->get_positional() && opt != app->get_help_ptr()) has_options = true;
  }
  out.append(" [OPTIONS]");
  (void)has_options;
  for (const CLI::Option* opt : app->get_options()) {
    if (!opt->get_positional()) continue;
    std::string name = opt->get_name();
    out.append(opt->get_required() ? " <" + name + ">" : " [" + name + "]");
  }
  if (!app->get_subcommands({}).empty()) {
    out.append(app->get_require_subcommand_min() > 0 || app->get_name() == "config" ||
                       app->get_name() == "server"
                   ? " <SUBCOMMAND>"
                   : " [SUBCOMMAND]");
  }
  return out;
}

CLI::App* deepest_selected(CLI::App* app) {
  while (true) {
    auto selected = app->get_subcommands();
    if (selected.empty()) return app;
    app = selected.front();
  }
}

std::string help_of(CLI::App* app) {
  return app->get_formatter()->make_help(app, level_path(app), CLI::AppFormatMode::Normal);
}

// The level whose usage a parse error shows: the one defining the option the message names,
// else the deepest subcommand reached.
CLI::App* level_of_error(CLI::App* top, std::string_view message) {
  CLI::App* deepest = deepest_selected(top);
  size_t colon = message.find(':');
  if (colon != std::string_view::npos && message.starts_with("--")) {
    std::string name(message.substr(0, colon));
    for (CLI::App* a = deepest; a != nullptr; a = a->get_parent()) {
      if (a->get_option_no_throw(name) != nullptr) return a;
    }
  }
  return deepest;
}

CliExit usage_error(CLI::App* level, std::string_view message) {
  CliExit exit;
  exit.status = 2;
  exit.err = "error: " + fmt_::sanitize_utf8(message) + "\n\n" + usage_line(level) +
             "\n\nFor more information, try '--help'.\n";
  return exit;
}

bool to_bool(const std::string& v) {
  return v == "true";
}

}  // namespace

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args, const CliEnv& env) {
  std::string program = args.empty() ? "korven-core" : args[0];
  if (auto slash = program.rfind('/'); slash != std::string::npos)
    program = program.substr(slash + 1);
  if (program.empty()) program = "korven-core";

  CLI::App app{"GPU-aware host metrics exporter", program};
  app.set_help_flag("-h,--help", "Print help");
  app.require_subcommand(0, 1);
  app.get_formatter()->column_width(44);

  std::array<std::string, kOptions.size()> values;
  std::array<CLI::Option*, kOptions.size()> options{};
  bool no_color = false;
  for (size_t i = 0; i < kOptions.size(); ++i) {
    const OptionSpec& spec = kOptions[i];
    std::string env_name = "KORVEN_" + upper(spec.field);
    std::string help(spec.help);
    if (spec.kind == Kind::Switch) help.append(" [possible values: true, false]");
    help.append(" [env: " + env_name + "=]");
    Kind kind = spec.kind;
    CLI::Option* opt = app.add_option(dashed(spec.field), values[i], help);
    opt->type_name("<" + upper(spec.field) + ">");
    opt->check(validator([kind](const std::string& v) { return check_value(kind, v); }));
    options[i] = opt;
    if (i == 0) {
      CLI::Option* flag = app.add_flag(
          "--no-color", no_color, "Disable ANSI colors (applies to TUI + non-interactive output)");
      flag->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }
  }

  auto add_help_command = [](CLI::App* parent, std::string& topic) {
    CLI::App* help =
        parent->add_subcommand("help", "Print this message or the help of the given subcommand");
    help->add_option("SUBCOMMAND", topic, "The subcommand whose help to print")->type_name("");
    return help;
  };

  CLI::App* daemon =
      app.add_subcommand("daemon", "Default daemon mode: run the agent and expose /metrics");
  CLI::App* status = app.add_subcommand("status", "One-shot node summary (CPU/mem/GPU/power)");
  CLI::App* metrics = app.add_subcommand("metrics", "Dump metrics snapshot in human-readable form");
  std::string profile_text = "basic";
  metrics
      ->add_option(
          "PROFILE", profile_text,
          "Metrics profile [possible values: basic, full, gpu-only, power-only] [default: basic]")
      ->check(validator([](const std::string& v) {
        return check_member(v, {"basic", "full", "gpu-only", "power-only"});
      }));
  std::string enable_set_text;
  std::string disable_set_text;
  auto set_check = validator([](const std::string& v) {
    return check_member(v, {"host", "gpu", "power", "mcp", "app", "all"});
  });
  CLI::App* enable_set =
      app.add_subcommand("enable-metric-set", "Enable a metric set and persist it to config");
  enable_set
      ->add_option("SET", enable_set_text,
                   "Metric set [possible values: host, gpu, power, mcp, app, all]")
      ->required()
      ->type_name("")
      ->check(set_check);
  CLI::App* disable_set =
      app.add_subcommand("disable-metric-set", "Disable a metric set and persist it to config");
  disable_set
      ->add_option("SET", disable_set_text,
                   "Metric set [possible values: host, gpu, power, mcp, app, all]")
      ->required()
      ->type_name("")
      ->check(set_check);
  CLI::App* profiles = app.add_subcommand("profiles", "List metric profiles and what they include");
  CLI::App* diagnostics = app.add_subcommand(
      "diagnostics", "Run quick self-check for GPU API, permissions, filesystem, etc");
  CLI::App* console = app.add_subcommand("cli", "Launch the AS/400-inspired console UI");

  auto text_check = validator([](const std::string& v) { return check_value(Kind::Text, v); });
  CLI::App* config = app.add_subcommand("config", "View or modify agent config");
  config->require_subcommand(0, 1);
  CLI::App* config_show = config->add_subcommand("show", "");
  CLI::App* config_set = config->add_subcommand("set", "");
  std::string key_value;
  config_set
      ->add_option("KEY_VALUE", key_value, "Key-value pair (key=value) to persist into korven.toml")
      ->required()
      ->type_name("")
      ->check(text_check);
  std::string config_help_topic;
  CLI::App* config_help = add_help_command(config, config_help_topic);

  CLI::App* server = app.add_subcommand("server", "Server control-plane commands");
  server->require_subcommand(0, 1);
  CLI::App* server_connect =
      server->add_subcommand("connect", "Connect this agent to an KORVEN-Vigil and persist config");
  std::string address;
  std::string token;
  server_connect->add_option("ADDRESS", address)->required()->type_name("")->check(text_check);
  CLI::Option* token_opt =
      server_connect->add_option("--token", token)->type_name("<TOKEN>")->check(text_check);
  CLI::App* server_disconnect = server->add_subcommand(
      "disconnect", "Disconnect from an KORVEN-Vigil (return to standalone)");
  CLI::App* server_status = server->add_subcommand("status", "Show connection status");
  std::string server_help_topic;
  CLI::App* server_help = add_help_command(server, server_help_topic);

  std::string top_help_topic;
  CLI::App* top_help = add_help_command(&app, top_help_topic);

  std::vector<const char*> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program.c_str());
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    return CliExit{0, help_of(deepest_selected(&app)), ""};
  } catch (const CLI::CallForAllHelp&) {
    return CliExit{0, help_of(deepest_selected(&app)), ""};
  } catch (const CLI::ParseError& e) {
    return usage_error(level_of_error(&app, e.what()), e.what());
  }

  // `help [COMMAND]` at a level prints that level's help, or the named subcommand's.
  for (auto [help, topic] :
       {std::pair{top_help, &top_help_topic}, std::pair{config_help, &config_help_topic},
        std::pair{server_help, &server_help_topic}}) {
    if (!help->parsed()) continue;
    CLI::App* parent = help->get_parent();
    if (topic->empty()) return CliExit{0, help_of(parent), ""};
    for (CLI::App* sub : parent->get_subcommands({})) {
      if (sub->get_name() == *topic && sub != help) return CliExit{0, help_of(sub), ""};
    }
    return usage_error(help, "unrecognized subcommand " + quote_value(*topic));
  }
  for (CLI::App* group : {config, server}) {
    if (group->parsed() && group->get_subcommands().empty()) return CliExit{2, "", help_of(group)};
  }

  // Each option's variable counts when the option is absent, even when set to the empty text.
  std::array<bool, kOptions.size()> given{};
  for (size_t i = 0; i < kOptions.size(); ++i) {
    if (options[i]->count() > 0) {
      given[i] = true;
      continue;
    }
    std::string env_name = "KORVEN_" + upper(kOptions[i].field);
    auto from_env = env(env_name);
    if (!from_env) continue;
    std::string problem = check_value(kOptions[i].kind, *from_env);
    if (!problem.empty()) {
      return usage_error(&app, dashed(kOptions[i].field) + " (from " + env_name + "): " + problem);
    }
    values[i] = *from_env;
    given[i] = true;
  }

  Cli cli;
  cli.no_color = no_color;
  auto text = [&](size_t i) -> std::optional<std::string> {
    if (!given[i]) return std::nullopt;
    return values[i];
  };
  auto flag = [&](size_t i) -> std::optional<bool> {
    if (!given[i]) return std::nullopt;
    return to_bool(values[i]);
  };
  auto u64 = [&](size_t i) -> std::optional<uint64_t> {
    if (!given[i]) return std::nullopt;
    return fmt_::parse_u64(values[i]);
  };
  size_t i = 0;
  cli.config = text(i++);
  cli.listen_address = text(i++);
  cli.scrape_interval = text(i++);
  cli.enable_cpu = flag(i++);
  cli.enable_memory = flag(i++);
  cli.enable_disk = flag(i++);
  cli.enable_network = flag(i++);
  cli.enable_gpu = flag(i++);
  cli.enable_gpu_amd = flag(i++);
  cli.enable_gpu_mig = flag(i++);
  cli.enable_gpu_events = flag(i++);
  cli.gpu_visible_devices = text(i++);
  cli.mig_config_devices = text(i++);
  cli.k8s_mode = flag(i++);
  cli.enable_power = flag(i++);
  if (given[i]) cli.node_power_envelope_watts = fmt_::parse_f64(values[i]);
  ++i;
  cli.enable_local_tsdb = flag(i++);
  cli.local_tsdb_path = text(i++);
  cli.local_tsdb_retention_hours = u64(i++);
  cli.local_tsdb_max_disk_mb = u64(i++);
  cli.managed_server = text(i++);
  cli.managed_cluster_id = text(i++);
  cli.managed_node_id = text(i++);
  cli.enable_orchestrator = flag(i++);
  cli.enable_app = flag(i++);
  cli.app_metrics_url = text(i++);
  cli.log_level = text(i++);

  auto set_of = [](const std::string& v) {
    if (v == "gpu") return MetricSet::Gpu;
    if (v == "power") return MetricSet::Power;
    if (v == "mcp") return MetricSet::Mcp;
    if (v == "app") return MetricSet::App;
    if (v == "all") return MetricSet::All;
    return MetricSet::Host;
  };
  Command command;
  if (daemon->parsed()) {
    command.kind = Command::Kind::Daemon;
  } else if (status->parsed()) {
    command.kind = Command::Kind::Status;
  } else if (metrics->parsed()) {
    command.kind = Command::Kind::Metrics;
    if (profile_text == "full")
      command.profile = MetricsProfile::Full;
    else if (profile_text == "gpu-only")
      command.profile = MetricsProfile::GpuOnly;
    else if (profile_text == "power-only")
      command.profile = MetricsProfile::PowerOnly;
    else
      command.profile = MetricsProfile::Basic;
  } else if (enable_set->parsed()) {
    command.kind = Command::Kind::EnableMetricSet;
    command.set = set_of(enable_set_text);
  } else if (disable_set->parsed()) {
    command.kind = Command::Kind::DisableMetricSet;
    command.set = set_of(disable_set_text);
  } else if (profiles->parsed()) {
    command.kind = Command::Kind::Profiles;
  } else if (diagnostics->parsed()) {
    command.kind = Command::Kind::Diagnostics;
  } else if (console->parsed()) {
    command.kind = Command::Kind::Cli;
  } else if (config->parsed()) {
    command.kind = Command::Kind::Config;
    command.config = config_show->parsed() ? ConfigCommand::Show : ConfigCommand::Set;
    command.key_value = key_value;
  } else if (server->parsed()) {
    command.kind = Command::Kind::Server;
    if (server_connect->parsed()) {
      command.server = ServerCommand::Connect;
      command.address = address;
      if (token_opt->count() > 0) command.token = token;
    } else if (server_disconnect->parsed()) {
      command.server = ServerCommand::Disconnect;
    } else {
      (void)server_status;
      command.server = ServerCommand::Status;
    }
  } else {
    return cli;
  }
  cli.command = std::move(command);
  return cli;
}

}  // namespace korven_core
