/*
 * Turns the program's arguments and environment into either a filled Cli or a CliExit that carries
 * help or a usage error. One constant table of option rows drives two things: the CLI11 options,
 * and the later fallback to KORVEN_ variables, so each option's name, check and Cli field are
 * written once. parse_cli builds a Parser and then calls parse, help_request, read_options and
 * command, in that order. Any of these may end the run with a CliExit, and the later ones read the
 * state that parse left in the CLI11 apps and in the Parser's strings. Arguments get a mark after
 * their "=" before CLI11 sees them, and every validator and error path removes the mark again.
 */
#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <type_traits>

#include "config/config_check.hpp"
#include "text/format.hpp"

namespace korven_core {

namespace fmt_ = agent_core::text;

// Each enumerator returns its own name. The fallback after the switch is reached only for a value
// outside the enumerators, such as one made by a cast, and reports "Basic".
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

// Same shape as the profile overload: every enumerator returns inside the switch, and only an
// out-of-range value reaches the "Host" fallback.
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

namespace {

// Kind picks the check_value branch a value passes and, through kind_fits_field, the
// pointer-to-member type its row must hold. Path and Text both fill an optional string, but only
// Path refuses empty text, and only Text is checked for UTF-8.
enum class Kind { Path, Flag, Text, Switch, Real, Unsigned };

using TextField = std::optional<std::string> Cli::*;
using FlagField = bool Cli::*;
using SwitchField = std::optional<bool> Cli::*;
using RealField = std::optional<double> Cli::*;
using UnsignedField = std::optional<uint64_t> Cli::*;
using CliField = std::variant<TextField, FlagField, SwitchField, RealField, UnsignedField>;

// One row per option: its name (the option is the name dashed, the variable KORVEN_ and the name
// in capitals), the check its values pass, the field of Cli it fills and its help text.
struct OptionRow {
  std::string_view name;
  Kind kind;
  // The active alternative, not the row's kind, decides in store how the text is converted before
  // it is written into Cli.
  CliField field;
  std::string_view help;
};

// In the order of the help listing.
constexpr std::array<OptionRow, 28> kOptions{{
    {"config", Kind::Path, &Cli::config,
     "Optional path to configuration file (TOML). Also read from `KORVEN_CONFIG`"},
    {"no_color", Kind::Flag, &Cli::no_color,
     "Disable ANSI colors (applies to TUI + non-interactive output)"},
    {"listen_address", Kind::Text, &Cli::listen_address,
     "Address for HTTP listener, e.g. 0.0.0.0:9100"},
    {"scrape_interval", Kind::Text, &Cli::scrape_interval, "Scrape interval (e.g. 5s, 1m)"},
    {"enable_cpu", Kind::Switch, &Cli::enable_cpu, "Enable or disable CPU collector"},
    {"enable_memory", Kind::Switch, &Cli::enable_memory, "Enable or disable memory collector"},
    {"enable_disk", Kind::Switch, &Cli::enable_disk, "Enable or disable disk collector"},
    {"enable_network", Kind::Switch, &Cli::enable_network, "Enable or disable network collector"},
    {"enable_gpu", Kind::Switch, &Cli::enable_gpu, "Enable or disable GPU collector"},
    {"enable_gpu_amd", Kind::Switch, &Cli::enable_gpu_amd,
     "Enable or disable AMD GPU collector (`ROCm`)"},
    {"enable_gpu_mig", Kind::Switch, &Cli::enable_gpu_mig,
     "Enable or disable MIG telemetry (requires GPU feature; guarded)"},
    {"enable_gpu_events", Kind::Switch, &Cli::enable_gpu_events,
     "Enable or disable GPU event polling (XID/ECC/retire/throttle)"},
    {"gpu_visible_devices", Kind::Text, &Cli::gpu_visible_devices,
     "Optional filter for visible GPUs (UUIDs or indices, comma separated)"},
    {"mig_config_devices", Kind::Text, &Cli::mig_config_devices,
     "Optional filter for GPUs where MIG can be managed (UUIDs or indices)"},
    {"k8s_mode", Kind::Switch, &Cli::k8s_mode,
     "Enable Kubernetes-compatible resource/label naming"},
    {"enable_power", Kind::Switch, &Cli::enable_power,
     "Enable or disable power collector (CPU/package/hwmon/BMC if available)"},
    {"node_power_envelope_watts", Kind::Real, &Cli::node_power_envelope_watts,
     "Optional node power envelope in watts (for breach flag)"},
    {"enable_local_tsdb", Kind::Switch, &Cli::enable_local_tsdb,
     "Enable lightweight on-agent TSDB buffer (JSONL-backed)"},
    {"local_tsdb_path", Kind::Text, &Cli::local_tsdb_path,
     "Filesystem path for the agent TSDB (when enabled)"},
    {"local_tsdb_retention_hours", Kind::Unsigned, &Cli::local_tsdb_retention_hours,
     "Retention window for the on-agent TSDB (hours)"},
    {"local_tsdb_max_disk_mb", Kind::Unsigned, &Cli::local_tsdb_max_disk_mb,
     "Maximum disk budget for the on-agent TSDB (MB)"},
    {"managed_server", Kind::Text, &Cli::managed_server,
     "If set, indicates this agent is managed by an KORVEN-Vigil (read-only console)"},
    {"managed_cluster_id", Kind::Text, &Cli::managed_cluster_id,
     "Optional cluster ID when managed by server"},
    {"managed_node_id", Kind::Text, &Cli::managed_node_id,
     "Optional node ID when managed by server"},
    {"enable_orchestrator", Kind::Switch, &Cli::enable_orchestrator,
     "Enable KORVEN-Orchestrator (Autonomous features)"},
    {"enable_app", Kind::Switch, &Cli::enable_app, "Enable App/Model Awareness collector"},
    {"app_metrics_url", Kind::Text, &Cli::app_metrics_url,
     "URL for application metrics (e.g. <http://127.0.0.1:8000/metrics>)"},
    {"log_level", Kind::Text, &Cli::log_level, "Log level (error, warn, info, debug, trace)"},
}};

// A row's check must suit the type of the field it fills.
constexpr bool kind_fits_field(const OptionRow& row) {
  // Path and Text share TextField. The final false is reached only for a Kind outside the
  // enumerators.
  switch (row.kind) {
    case Kind::Path:
    case Kind::Text:
      return std::holds_alternative<TextField>(row.field);
    case Kind::Flag:
      return std::holds_alternative<FlagField>(row.field);
    case Kind::Switch:
      return std::holds_alternative<SwitchField>(row.field);
    case Kind::Real:
      return std::holds_alternative<RealField>(row.field);
    case Kind::Unsigned:
      return std::holds_alternative<UnsignedField>(row.field);
  }
  return false;
}
// This is evaluated at compile time. A row that pairs, say, Kind::Switch with a
// std::optional<double> member fails the build, instead of storing a value converted by a rule its
// check never accepted.
static_assert(std::ranges::all_of(kOptions, kind_fits_field));

// Stores a value that has passed its row's check.
void store(Cli& cli, const OptionRow& row, const std::string& value) {
  // Converts the text according to the member pointer's type. Text is copied as it is; a flag
  // becomes true whatever the text; a switch is true only for exactly "true"; numbers are parsed
  // again with the same parse_f64 or parse_u64 that check_value accepted them with.
  std::visit(
      [&](auto member) {
        using Member = decltype(member);
        if constexpr (std::is_same_v<Member, TextField>) {
          cli.*member = value;
        } else if constexpr (std::is_same_v<Member, FlagField>) {
          cli.*member = true;
        } else if constexpr (std::is_same_v<Member, SwitchField>) {
          cli.*member = value == "true";
        } else if constexpr (std::is_same_v<Member, RealField>) {
          cli.*member = fmt_::parse_f64(value);
        } else {
          cli.*member = fmt_::parse_u64(value);
        }
      },
      row.field);
}

// Changes ASCII a–z only. Every other byte, including '_' and UTF-8 bytes, is kept, so
// "scrape_interval" becomes "SCRAPE_INTERVAL".
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Example: "enable_gpu_mig" becomes "--enable-gpu-mig". Only underscores change; other characters
// are copied.
std::string dashed(std::string_view s) {
  std::string out = "--";
  for (char c : s) out.push_back(c == '_' ? '-' : c);
  return out;
}

std::string quote_value(std::string_view value) {
  return agent_core::config::quoted_value(value);
}

// The checks every value passes, from the command line or the environment alike.
std::string check_value(Kind kind, const std::string& value) {
  // Returns the empty string to accept, otherwise the message. Path only refuses empty text.
  // Switch takes exactly lowercase "true" or "false", so "True" or "1" is refused. Numbers must
  // satisfy the same parsers that store uses later.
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
    case Kind::Flag:
    case Kind::Text:
      break;
  }
  // Only Flag and Text reach this check; Path, Switch, Unsigned and Real have already returned.
  if (!fmt_::is_valid_utf8(value))
    return "invalid value " + quote_value(value) + ": not valid UTF-8";
  return "";
}

// Matching is exact and case-sensitive. On failure the names are listed in the order given. For
// example, "Gpu" against the metric sets gives the quoted value followed by "[possible values:
// host, gpu, power, mcp, app, all]".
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

// CLI11 reads "--opt=" as "--opt" and then takes the next argument as the value, and it reads
// "--flag=true" as "--flag". No argument can hold a NUL byte, so one is put right after the "=" of
// every "--name=..." argument: the option then receives a value even when it is empty, a value
// given to a flag shows, and every value read has the mark removed again (unmarked).
constexpr char kValueMark = '\0';

// Only arguments that start with "--" and have their first "=" after the third character are
// marked. So "--scrape-interval=5s" gains the mark after "=", while "--=x" (eq is 2) and a
// positional such as "key=value" are left alone. "--token=a=b" is marked after its first "=" only.
std::vector<std::string> marked_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> out = args;
  for (std::string& arg : out) {
    size_t eq = arg.find('=');
    if (arg.starts_with("--") && eq != std::string::npos && eq > 2)
      arg.insert(eq + 1, 1, kValueMark);
  }
  return out;
}

std::string unmarked(std::string text) {
  // Every mark byte is removed, wherever it sits in the text, including marks inside the texts of
  // CLI11 error messages.
  std::erase(text, kValueMark);
  return text;
}

// Every value passes through this: it drops the mark, then runs the value's check.
CLI::Validator validator(std::function<std::string(const std::string&)> check) {
  // Registered as a transform, so the stripped text is what CLI11 writes into values_ or the
  // subcommand strings. The check's non-empty result becomes CLI11's validation error. The empty
  // description adds nothing to the help text.
  return CLI::Validator(
      [check = std::move(check)](std::string& value) {
        value = unmarked(std::move(value));
        return check(value);
      },
      "");
}

// A flag's result is "true" unless a value was written after "=", which still holds the mark.
std::string check_no_value(const std::string& result) {
  // Flags are registered with check, not transform, so the mark survives into the result, and its
  // presence alone proves "=" was written. "--no-color" passes, while "--no-color=yes" is refused
  // with the value shown unmarked.
  size_t mark = result.find(kValueMark);
  if (mark == std::string::npos) return "";
  return "unexpected value " + quote_value(unmarked(result)) + ": this option takes no value";
}

// Builds the path of names from the top level down to `app`, as usage lines show it.
std::string level_path(const CLI::App* app) {
  // Walks the parent links up to the root, then joins the names from the top down. For the set
  // subcommand this gives "<program> config set", where the root's name is the program name given
  // to the Parser.
  std::vector<std::string> names;
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) names.push_back(a->get_name());
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty()) out.push_back(' ');
    out.append(*it);
  }
  return out;
}

// Positionals appear as <NAME> when required and [NAME] otherwise, in CLI11's order. For example,
// metrics gives "Usage: <program> metrics [OPTIONS] [PROFILE]".
std::string usage_line(const CLI::App* app) {
  std::string out = "Usage: " + level_path(app);
  out.append(" [OPTIONS]");
  for (const CLI::Option* opt : app->get_options()) {
    if (!opt->get_positional()) continue;
    std::string name = opt->get_name();
    out.append(opt->get_required() ? " <" + name + ">" : " [" + name + "]");
  }
  // An empty filter lists every defined subcommand, selected or not. config and server show
  // <SUBCOMMAND> even though they allow none, because help_request refuses them without one.
  if (!app->get_subcommands({}).empty()) {
    out.append(app->get_require_subcommand_min() > 0 || app->get_name() == "config" ||
                       app->get_name() == "server"
                   ? " <SUBCOMMAND>"
                   : " [SUBCOMMAND]");
  }
  return out;
}

// Follows the first selected subcommand at each level. The levels that have subcommands are
// limited to at most one selected, so the chain has only one path.
CLI::App* deepest_selected(CLI::App* app) {
  while (true) {
    auto selected = app->get_subcommands();
    if (selected.empty()) return app;
    app = selected.front();
  }
}

// Passes the full level path rather than the bare name, so the help for set is headed with
// "<program> config set".
std::string help_of(CLI::App* app) {
  return app->get_formatter()->make_help(app, level_path(app), CLI::AppFormatMode::Normal);
}

// The level whose usage a parse error shows: the one defining the option the message names,
// else the deepest subcommand reached.
CLI::App* level_of_error(CLI::App* top, std::string_view message) {
  // Only messages of the form "--name: ..." are matched. The search runs from the deepest level up
  // to the root, so a "--token" error after "server connect" shows connect's usage, while a global
  // option's error shows the root's usage.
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

// CLI11's words for an option given without its value or given twice, as sentences that show
// the option as the help does, with its value name; any other message is kept.
std::string reworded_mismatch(const CLI::App* level, const std::string& message) {
  // Example: a "missing" message for --scrape-interval becomes "--scrape-interval
  // <SCRAPE_INTERVAL> needs a value". The type name is appended only when the option has one.
  // Messages naming no option on this level are returned unchanged.
  const size_t colon = message.find(':');
  if (colon == std::string::npos) return message;
  const std::string name = message.substr(0, colon);
  const CLI::Option* opt = level->get_option_no_throw(name);
  if (opt == nullptr) return message;
  std::string shown = name;
  if (!opt->get_type_name().empty()) shown += " " + opt->get_type_name();
  const std::string_view rest = std::string_view(message).substr(colon);
  // rest begins at the colon, so this prefix test is anchored right after the option name.
  if (rest.starts_with(": At Most ")) return shown + " is given more than once";
  if (rest.ends_with(" missing")) return shown + " needs a value";
  return message;
}

std::string env_name(std::string_view name) {
  // Example: "scrape_interval" becomes "KORVEN_SCRAPE_INTERVAL", the variable that read_options
  // looks up.
  return "KORVEN_" + upper(name);
}

// An option as messages show it, and the variable its value came from, if it did.
std::string shown_option(std::string_view name, bool from_env) {
  // Example: "--scrape-interval (from KORVEN_SCRAPE_INTERVAL)" when the value came from the
  // variable, otherwise just "--scrape-interval".
  std::string shown = dashed(name);
  if (from_env) shown += " (from " + env_name(name) + ")";
  return shown;
}

CliExit usage_error(const CLI::App* level, std::string_view message) {
  CliExit exit;
  // Status 2, with the text on standard error. The message may quote raw argument or variable
  // bytes, so it goes through sanitize_utf8 first.
  exit.status = 2;
  exit.err = "error: " + fmt_::sanitize_utf8(message) + "\n\n" + usage_line(level) +
             "\n\nFor more information, try '--help'.\n";
  return exit;
}

// `help [SUBCOMMAND]` at one level.
struct HelpCommand {
  // Set by add_help_command. topic is filled by the optional positional; empty means no topic was
  // given.
  CLI::App* app = nullptr;
  std::string topic;
};

// The whole grammar, bound to the values it collects. Not movable: CLI11 keeps pointers into it.
class Parser {
 public:
  // require_subcommand(0, 1) allows at most one top-level subcommand. When none is given,
  // command() returns nothing. The help column width is fixed at 44.
  explicit Parser(const std::string& program) : app_{"GPU-aware host metrics exporter", program} {
    app_.set_help_flag("-h,--help", "Print help");
    app_.require_subcommand(0, 1);
    app_.get_formatter()->column_width(44);
    add_options();
    add_subcommands();
    add_help_command(&app_, top_help_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // CLI11's verdict on the arguments: nothing when they parse, else help or a usage error.
  std::optional<CliExit> parse(const std::vector<std::string>& args);
  // Called only after CLI11 reports extra arguments. It rebuilds the list from what each level
  // left unparsed.
  CliExit unexpected_arguments();
  // What `help` or a group without its subcommand prints instead of running anything.
  std::optional<CliExit> help_request();
  // Each option from the command line, else from its variable (set to the empty text counts).
  std::optional<CliExit> read_options(const agent_core::EnvLookup& env, Cli& cli) const;
  // Valid only after parse returned nothing. Returns nothing when no top-level subcommand was
  // given.
  std::optional<Command> command() const;

 private:
  void add_options();
  void add_subcommands();
  void add_help_command(CLI::App* parent, HelpCommand& help);

  CLI::App app_;
  // Index-aligned with kOptions: entry i receives the unmarked text of row i's option. Flags leave
  // their entry unused.
  std::array<std::string, kOptions.size()> values_;
  // The CLI11 option of each row, in table order. read_options uses its count to tell whether the
  // command line supplied the row.
  std::array<CLI::Option*, kOptions.size()> options_{};

  CLI::App* daemon_ = nullptr;
  CLI::App* status_ = nullptr;
  CLI::App* metrics_ = nullptr;
  CLI::App* enable_set_ = nullptr;
  CLI::App* disable_set_ = nullptr;
  CLI::App* profiles_ = nullptr;
  CLI::App* diagnostics_ = nullptr;
  CLI::App* console_ = nullptr;
  CLI::App* config_ = nullptr;
  CLI::App* config_show_ = nullptr;
  CLI::App* server_ = nullptr;
  CLI::App* server_connect_ = nullptr;
  CLI::App* server_disconnect_ = nullptr;
  // Kept so command() can tell "--token=" with empty text apart from no token at all.
  CLI::Option* token_option_ = nullptr;

  // Stays "basic" when the optional PROFILE positional is omitted.
  std::string profile_text_ = "basic";
  std::string enable_set_text_;
  std::string disable_set_text_;
  std::string key_value_;
  std::string address_;
  std::string token_;
  HelpCommand top_help_;
  HelpCommand config_help_;
  HelpCommand server_help_;
};

// Flags get Throw, so a repeated --no-color is refused, and their check leaves the mark in place
// for check_no_value. Every other row gets a type name, a help note naming its variable, and a
// transform that strips the mark before check_value.
void Parser::add_options() {
  for (size_t i = 0; i < kOptions.size(); ++i) {
    const OptionRow& row = kOptions[i];
    if (row.kind == Kind::Flag) {
      const std::string help(row.help);
      CLI::Option* flag = app_.add_flag(dashed(row.name), help);
      flag->multi_option_policy(CLI::MultiOptionPolicy::Throw)->check(check_no_value);
      options_[i] = flag;
      continue;
    }
    std::string help(row.help);
    if (row.kind == Kind::Switch) help.append(" [possible values: true, false]");
    // This only adds text to the help. The variable is read in read_options, not by CLI11.
    help.append(" [env: " + env_name(row.name) + "=]");
    Kind kind = row.kind;
    CLI::Option* opt = app_.add_option(dashed(row.name), values_[i], help);
    opt->type_name("<" + upper(row.name) + ">");
    // kind is captured by value because the validator outlives this loop iteration.
    opt->transform(validator([kind](const std::string& v) { return check_value(kind, v); }));
    options_[i] = opt;
  }
}

// The positional accepts any text; its validator only strips the mark. An unknown topic is refused
// later by help_request, where the level's other subcommands are known.
void Parser::add_help_command(CLI::App* parent, HelpCommand& help) {
  help.app =
      parent->add_subcommand("help", "Print this message or the help of the given subcommand");
  help.app->add_option("SUBCOMMAND", help.topic, "The subcommand whose help to print")
      ->type_name("")
      ->transform(validator([](const std::string&) { return std::string(); }));
}

void Parser::add_subcommands() {
  daemon_ = app_.add_subcommand("daemon", "Default daemon mode: run the agent and expose /metrics");
  status_ = app_.add_subcommand("status", "One-shot node summary (CPU/mem/GPU/power)");
  metrics_ = app_.add_subcommand("metrics", "Dump metrics snapshot in human-readable form");
  metrics_
      ->add_option(
          "PROFILE", profile_text_,
          "Metrics profile [possible values: basic, full, gpu-only, power-only] [default: basic]")
      ->transform(validator([](const std::string& v) {
        return check_member(v, {"basic", "full", "gpu-only", "power-only"});
      }));
  // One validator shared by enable-metric-set and disable-metric-set. Both take the same six
  // names.
  auto set_check = validator([](const std::string& v) {
    return check_member(v, {"host", "gpu", "power", "mcp", "app", "all"});
  });
  enable_set_ =
      app_.add_subcommand("enable-metric-set", "Enable a metric set and persist it to config");
  disable_set_ =
      app_.add_subcommand("disable-metric-set", "Disable a metric set and persist it to config");
  for (auto [sub, text] :
       {std::pair{enable_set_, &enable_set_text_}, std::pair{disable_set_, &disable_set_text_}}) {
    sub->add_option("SET", *text, "Metric set [possible values: host, gpu, power, mcp, app, all]")
        ->required()
        ->type_name("")
        ->transform(set_check);
  }
  profiles_ = app_.add_subcommand("profiles", "List metric profiles and what they include");
  diagnostics_ = app_.add_subcommand(
      "diagnostics", "Run quick self-check for GPU API, permissions, filesystem, etc");
  console_ = app_.add_subcommand("cli", "Launch the AS/400-inspired console UI");

  // Free-text positionals and --token get the same UTF-8 check as Text options.
  auto text_check = validator([](const std::string& v) { return check_value(Kind::Text, v); });
  config_ = app_.add_subcommand("config", "View or modify agent config");
  // CLI11 accepts config with no subcommand. help_request turns that case into help on standard
  // error with status 2.
  config_->require_subcommand(0, 1);
  config_show_ = config_->add_subcommand("show", "");
  config_->add_subcommand("set", "")
      ->add_option("KEY_VALUE", key_value_,
                   "Key-value pair (key=value) to persist into korven.toml")
      ->required()
      ->type_name("")
      ->transform(text_check);
  add_help_command(config_, config_help_);

  server_ = app_.add_subcommand("server", "Server control-plane commands");
  server_->require_subcommand(0, 1);
  server_connect_ = server_->add_subcommand(
      "connect", "Connect this agent to an KORVEN-Vigil and persist config");
  server_connect_->add_option("ADDRESS", address_)
      ->required()
      ->type_name("")
      ->transform(text_check);
  token_option_ =
      server_connect_->add_option("--token", token_)->type_name("<TOKEN>")->transform(text_check);
  server_disconnect_ = server_->add_subcommand(
      "disconnect", "Disconnect from an KORVEN-Vigil (return to standalone)");
  server_->add_subcommand("status", "Show connection status");
  add_help_command(server_, server_help_);
}

std::optional<CliExit> Parser::parse(const std::vector<std::string>& args) {
  std::vector<std::string> marked = marked_arguments(args);
  // CLI11 takes the arguments last first, without the program's name.
  std::vector<std::string> reversed(marked.rbegin(), marked.rend());
  // After the reversal, args[0] is the last element, so pop_back drops the program's name.
  if (!reversed.empty()) reversed.pop_back();
  try {
    app_.parse(std::move(reversed));
  } catch (const CLI::CallForHelp&) {
    // Help from any level goes to standard output with status 0, for the deepest subcommand
    // reached, so "status --help" prints status's help.
    return CliExit{0, help_of(deepest_selected(&app_)), ""};
  } catch (const CLI::CallForAllHelp&) {
    return CliExit{0, help_of(deepest_selected(&app_)), ""};
  } catch (const CLI::ExtrasError&) {
    return unexpected_arguments();  // CLI11's own message lists them last first
  } catch (const CLI::ArgumentMismatch& e) {
    // The mark is removed before the option name is searched for, so the name and the value quoted
    // in the message match what the user typed.
    std::string message = unmarked(e.what());
    CLI::App* level = level_of_error(&app_, message);
    return usage_error(level, reworded_mismatch(level, message));
  } catch (const CLI::ParseError& e) {
    std::string message = unmarked(e.what());
    return usage_error(level_of_error(&app_, message), message);
  }
  return std::nullopt;
}

// Every level keeps what it could not place, and the levels follow one another on the command
// line, so their leftovers in level order are the unexpected arguments in the order given. The
// usage shown is that of the first level that refused one.
CliExit Parser::unexpected_arguments() {
  std::vector<std::string> extras;
  const CLI::App* refusing = nullptr;
  for (CLI::App* level = &app_; level != nullptr;) {
    // remaining(false) returns this level's own leftovers only, so no argument is counted twice as
    // the loop descends.
    for (std::string& arg : level->remaining(false)) {
      extras.push_back(unmarked(std::move(arg)));
      if (refusing == nullptr) refusing = level;
    }
    auto selected = level->get_subcommands();
    level = selected.empty() ? nullptr : selected.front();
  }
  // Example: "status foo bar" gives "The following arguments were not expected: foo bar", with
  // status's usage.
  std::string message = extras.size() == 1 ? "The following argument was not expected:"
                                           : "The following arguments were not expected:";
  for (const std::string& arg : extras) message.append(" ").append(arg);
  return usage_error(refusing != nullptr ? refusing : deepest_selected(&app_), message);
}

std::optional<CliExit> Parser::help_request() {
  // At most one help subcommand can be parsed, since each of these levels allows one subcommand.
  // The topic is matched against the parent's other subcommands, so "help help" is refused as
  // unrecognized.
  for (HelpCommand* help : {&top_help_, &config_help_, &server_help_}) {
    if (!help->app->parsed()) continue;
    CLI::App* parent = help->app->get_parent();
    if (help->topic.empty()) return CliExit{0, help_of(parent), ""};
    for (CLI::App* sub : parent->get_subcommands({})) {
      if (sub->get_name() == help->topic && sub != help->app) return CliExit{0, help_of(sub), ""};
    }
    return usage_error(help->app, "unrecognized subcommand " + quote_value(help->topic));
  }
  for (CLI::App* group : {config_, server_}) {
    // config or server given alone prints its help on standard error with status 2, rather than
    // running anything.
    if (group->parsed() && group->get_subcommands().empty()) return CliExit{2, "", help_of(group)};
  }
  return std::nullopt;
}

std::optional<CliExit> Parser::read_options(const agent_core::EnvLookup& env, Cli& cli) const {
  for (size_t i = 0; i < kOptions.size(); ++i) {
    const OptionRow& row = kOptions[i];
    // A value from the command line wins; the variable is consulted only when the option is
    // absent.
    if (options_[i]->count() > 0) {
      store(cli, row, values_[i]);
      continue;
    }
    if (row.kind == Kind::Flag) {
      // The flag has no variable of its own, but the common one counts as the flag: NO_COLOR set
      // to any non-empty text turns off every colour the program writes, as --no-color does.
      if (row.name == "no_color") {
        auto no_color = env("NO_COLOR");
        if (no_color && !no_color->empty()) cli.no_color = true;
      }
      continue;
    }
    // Variable values pass the same check_value as arguments. A failure shows the root's usage,
    // for example "--enable-gpu (from KORVEN_ENABLE_GPU): invalid value ...". The first bad
    // variable stops the loop, and the partly filled cli is discarded.
    auto from_env = env(env_name(row.name));
    if (!from_env) continue;
    std::string problem = check_value(row.kind, *from_env);
    if (!problem.empty()) {
      return usage_error(&app_, shown_option(row.name, true) + ": " + problem);
    }
    store(cli, row, *from_env);
    // Names are recorded in table order, in the row's snake_case form, which invalid_value_context
    // later searches for.
    cli.from_env.emplace_back(row.name);
  }
  return std::nullopt;
}

MetricSet metric_set(const std::string& text) {
  // The validator has already restricted the text to the six set names, so "host" is the only text
  // that reaches the fallback.
  if (text == "gpu") return MetricSet::Gpu;
  if (text == "power") return MetricSet::Power;
  if (text == "mcp") return MetricSet::Mcp;
  if (text == "app") return MetricSet::App;
  if (text == "all") return MetricSet::All;
  return MetricSet::Host;
}

MetricsProfile metrics_profile(const std::string& text) {
  // "basic" is both the default and the fallback. The validator limits the text to the four
  // profile names.
  if (text == "full") return MetricsProfile::Full;
  if (text == "gpu-only") return MetricsProfile::GpuOnly;
  if (text == "power-only") return MetricsProfile::PowerOnly;
  return MetricsProfile::Basic;
}

std::optional<Command> Parser::command() const {
  Command command;
  // The top-level subcommands are tested in turn, and at most one can be parsed. help and a bare
  // config or server never arrive here, because help_request has already returned for them.
  if (daemon_->parsed()) {
    command.kind = Command::Kind::Daemon;
  } else if (status_->parsed()) {
    command.kind = Command::Kind::Status;
  } else if (metrics_->parsed()) {
    command.kind = Command::Kind::Metrics;
    command.profile = metrics_profile(profile_text_);
  } else if (enable_set_->parsed()) {
    command.kind = Command::Kind::EnableMetricSet;
    command.set = metric_set(enable_set_text_);
  } else if (disable_set_->parsed()) {
    command.kind = Command::Kind::DisableMetricSet;
    command.set = metric_set(disable_set_text_);
  } else if (profiles_->parsed()) {
    command.kind = Command::Kind::Profiles;
  } else if (diagnostics_->parsed()) {
    command.kind = Command::Kind::Diagnostics;
  } else if (console_->parsed()) {
    command.kind = Command::Kind::Cli;
  } else if (config_->parsed()) {
    command.kind = Command::Kind::Config;
    // Anything other than show is treated as set. key_value_ stays empty for show.
    command.config = config_show_->parsed() ? ConfigCommand::Show : ConfigCommand::Set;
    command.key_value = key_value_;
  } else if (server_->parsed()) {
    command.kind = Command::Kind::Server;
    if (server_connect_->parsed()) {
      command.server = ServerCommand::Connect;
      command.address = address_;
      // The token is set only when --token was given, even if its text is empty.
      if (token_option_->count() > 0) command.token = token_;
    } else if (server_disconnect_->parsed()) {
      command.server = ServerCommand::Disconnect;
    } else {
      // Neither connect nor disconnect means the status subcommand, since a bare server was turned
      // into help earlier.
      command.server = ServerCommand::Status;
    }
  } else {
    return std::nullopt;
  }
  return command;
}

std::string program_name(const std::vector<std::string>& args) {
  // Example: "/usr/bin/korven-core" gives "korven-core". Empty args, or a name ending in "/", fall
  // back to "korven-core".
  std::string program = args.empty() ? "korven-core" : args[0];
  if (auto slash = program.rfind('/'); slash != std::string::npos)
    program = program.substr(slash + 1);
  return program.empty() ? "korven-core" : program;
}

}  // namespace

std::string invalid_value_context(const Cli& cli, std::string_view name, std::string_view value) {
  // name must be the table's snake_case form, for example "scrape_interval", to match what
  // read_options recorded in from_env.
  const bool from_env =
      std::find(cli.from_env.begin(), cli.from_env.end(), name) != cli.from_env.end();
  return agent_core::config::invalid_value_text(shown_option(name, from_env), value);
}

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args,
                                     const agent_core::EnvLookup& env) {
  // The Parser lives only for this call, and the results are copied into Cli. read_options runs
  // after parse and help_request, so help and command-line errors never read any environment
  // variable.
  Parser parser(program_name(args));
  if (auto exit = parser.parse(args)) return *exit;
  if (auto exit = parser.help_request()) return *exit;
  Cli cli;
  if (auto exit = parser.read_options(env, cli)) return *exit;
  cli.command = parser.command();
  return cli;
}

}  // namespace korven_core
