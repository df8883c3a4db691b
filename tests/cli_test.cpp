/*
 * Tests the korven-core command line from several sides: parsing into a Cli or an early CliExit,
 * turning a Cli into config overrides, picking the config path, and starting the process when
 * runtime threads fail to start. It also tests the buffered CommandOutput writer, client base
 * URLs, the metric set commands that rewrite a config file, and the console's managed mode. The
 * helpers parse and parsed feed argument lists and a map of environment variables to parse_cli.
 * The thread test injects a ThreadStart that fails one chosen start per run.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "client.hpp"
#include "command_output.hpp"
#include "commands_config.hpp"
#include "config/config_file.hpp"
#include "config/config_file_replace.hpp"
#include "console/console.hpp"
#include "entry.hpp"
#include "runtime/blocking.hpp"
#include "runtime/processors.hpp"
#include "runtime/thread_start.hpp"
#include "startup.hpp"

namespace korven_core {
namespace {

using Env = std::map<std::string, std::string>;

// Runs parse_cli on the given arguments and reads environment variables only from env, so tests
// never see the real environment.
std::variant<Cli, CliExit> parse(std::vector<std::string> args, const Env& env = {}) {
  // Puts a program path first, as in a real argv, so the listed arguments are read as the ones
  // after it.
  args.insert(args.begin(), "/usr/bin/korven-core");
  // env is captured by copy, so the lookup stays valid for as long as the parser keeps it. A
  // missing name gives nullopt, which the parser must tell apart from a variable set to the empty
  // string: KORVEN_CONFIG="" is refused while an unset KORVEN_CONFIG is not.
  return parse_cli(args, [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// For arguments that should parse: an early exit records a non-fatal failure with its status and
// stderr, then returns a default Cli so the caller's checks run and fail instead of std::get
// throwing.
Cli parsed(std::vector<std::string> args, const Env& env = {}) {
  auto r = parse(std::move(args), env);
  if (auto* exit = std::get_if<CliExit>(&r)) {
    ADD_FAILURE() << "status " << exit->status << ": " << exit->err;
    return Cli{};
  }
  return std::get<Cli>(r);
}

TEST(CommandLine, UsageErrorsEndWithStatusTwo) {
  // Each error names the offending argument, then shows the usage of the level that refused
  // it and the hint.
  const std::string top = "korven-core [OPTIONS] [SUBCOMMAND]";
  // message is the text after "error: ", and usage is the usage line of the command level that
  // refused the argument.
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string message, usage;
  };
  const Case cases[] = {
      {{"--enable-cpu"}, {}, "--enable-cpu <ENABLE_CPU> needs a value", top},
      {{"--config"}, {}, "--config <CONFIG> needs a value", top},
      {{"server", "connect", "x", "--token"},
       {},
       "--token <TOKEN> needs a value",
       "korven-core server connect [OPTIONS] <ADDRESS>"},
      {{"--listen-address", "a", "--listen-address", "b"},
       {},
       "--listen-address <LISTEN_ADDRESS> is given more than once",
       top},
      {{"--no-color", "--no-color"}, {}, "--no-color is given more than once", top},
      {{"server", "connect", "x", "--token", "a", "--token=b"},
       {},
       "--token <TOKEN> is given more than once",
       "korven-core server connect [OPTIONS] <ADDRESS>"},
      // Refused by the top level although a subcommand follows: the top level's usage.
      {{"--bogus", "status"}, {}, "The following argument was not expected: --bogus", top},
      {{"--bogus", "status", "extra"},
       {},
       "The following arguments were not expected: --bogus extra",
       top},
      {{"status", "--bogus"},
       {},
       "The following argument was not expected: --bogus",
       "korven-core status [OPTIONS]"},
      {{"status", "--enable-cpu", "false"},
       {},
       "The following arguments were not expected: --enable-cpu false",
       "korven-core status [OPTIONS]"},
      {{"status", "a", "--b=c", "d"},
       {},
       "The following arguments were not expected: a --b=c d",
       "korven-core status [OPTIONS]"},
      {{"nosuch"}, {}, "The following argument was not expected: nosuch", top},
      {{"status", "daemon"},
       {},
       "The following argument was not expected: daemon",
       "korven-core status [OPTIONS]"},
      {{"metrics", "full", "extra"},
       {},
       "The following argument was not expected: extra",
       "korven-core metrics [OPTIONS] [PROFILE]"},
      {{"--enable-cpu", "yes", "status"},
       {},
       "--enable-cpu: invalid value 'yes' [possible values: true, false]",
       top},
      {{"--enable-cpu", "TRUE"},
       {},
       "--enable-cpu: invalid value 'TRUE' [possible values: true, false]",
       top},
      {{"--enable-cpu", "1"},
       {},
       "--enable-cpu: invalid value '1' [possible values: true, false]",
       top},
      {{"status"},
       {{"KORVEN_ENABLE_CPU", ""}},
       "--enable-cpu (from KORVEN_ENABLE_CPU): invalid value '' [possible values: true, false]",
       top},
      {{"status"},
       {{"KORVEN_CONFIG", ""}},
       "--config (from KORVEN_CONFIG): a value is required but none was supplied",
       top},
      {{"--config", "", "status"}, {}, "--config: a value is required but none was supplied", top},
      {{"--local-tsdb-retention-hours", "-1"},
       {},
       "--local-tsdb-retention-hours: invalid value '-1': expected an unsigned 64-bit decimal "
       "integer",
       top},
      {{"--local-tsdb-max-disk-mb", "1.5"},
       {},
       "--local-tsdb-max-disk-mb: invalid value '1.5': expected an unsigned 64-bit decimal integer",
       top},
      {{"--local-tsdb-max-disk-mb", "18446744073709551616"},
       {},
       "--local-tsdb-max-disk-mb: invalid value '18446744073709551616': expected an unsigned "
       "64-bit "
       "decimal integer",
       top},
      {{"--local-tsdb-max-disk-mb", "0x10"},
       {},
       "--local-tsdb-max-disk-mb: invalid value '0x10': expected an unsigned 64-bit decimal "
       "integer",
       top},
      {{"--node-power-envelope-watts", "lots"},
       {},
       "--node-power-envelope-watts: invalid value 'lots': expected a real number",
       top},
      {{"metrics", "GPU-ONLY"},
       {},
       "PROFILE: invalid value 'GPU-ONLY' [possible values: basic, full, gpu-only, power-only]",
       "korven-core metrics [OPTIONS] [PROFILE]"},
      {{"enable-metric-set"},
       {},
       "SET is required",
       "korven-core enable-metric-set [OPTIONS] <SET>"},
      {{"enable-metric-set", "disk"},
       {},
       "SET: invalid value 'disk' [possible values: host, gpu, power, mcp, app, all]",
       "korven-core enable-metric-set [OPTIONS] <SET>"},
      {{"config", "set"},
       {},
       "KEY_VALUE is required",
       "korven-core config set [OPTIONS] <KEY_VALUE>"},
      {{"server", "connect"},
       {},
       "ADDRESS is required",
       "korven-core server connect [OPTIONS] <ADDRESS>"},
      {{"help", "nosuch"},
       {},
       "unrecognized subcommand 'nosuch'",
       "korven-core help [OPTIONS] [SUBCOMMAND]"},
      // Invalid bytes are shown as replacement characters.
      {{"--listen-address", "\xff\xfe"},
       {},
       "--listen-address: invalid value '\xEF\xBF\xBD\xEF\xBF\xBD': not valid UTF-8",
       top},
      {{"status"},
       {{"KORVEN_APP_METRICS_URL", "\xc3"}},
       "--app-metrics-url (from KORVEN_APP_METRICS_URL): invalid value '\xEF\xBF\xBD': not valid "
       "UTF-8",
       top},
      {{"config", "set", "k=\xff"},
       {},
       "KEY_VALUE: invalid value 'k=\xEF\xBF\xBD': not valid UTF-8",
       "korven-core config set [OPTIONS] <KEY_VALUE>"},
      // "--opt=" gives the empty value, checked like any other; it never takes the next argument.
      {{"--enable-cpu=", "true", "status"},
       {},
       "--enable-cpu: invalid value '' [possible values: true, false]",
       top},
      {{"--local-tsdb-retention-hours=", "status"},
       {},
       "--local-tsdb-retention-hours: invalid value '': expected an unsigned 64-bit decimal "
       "integer",
       top},
      {{"--node-power-envelope-watts=", "status"},
       {},
       "--node-power-envelope-watts: invalid value '': expected a real number",
       top},
      {{"--config=", "profiles", "config", "show"},
       {},
       "--config: a value is required but none was supplied",
       top},
      {{"--no-color=", "status"},
       {},
       "--no-color: unexpected value '': this option takes no value",
       top},
      {{"--no-color=true", "status"},
       {},
       "--no-color: unexpected value 'true': this option takes no value",
       top},
      {{"--no-color=false", "status"},
       {},
       "--no-color: unexpected value 'false': this option takes no value",
       top},
  };
  // Every case must exit with status 2, write nothing to stdout and put one fixed layout on
  // stderr. For {"--config"} that is "error: --config <CONFIG> needs a value\n\nUsage: korven-core
  // [OPTIONS] [SUBCOMMAND]\n\nFor more information, try '--help'.\n".
  for (const Case& c : cases) {
    auto r = parse(c.args, c.env);
    auto* exit = std::get_if<CliExit>(&r);
    // Stops at the first case that parses instead of exiting, naming it by its message.
    ASSERT_NE(exit, nullptr) << c.message;
    EXPECT_EQ(exit->status, 2) << c.message;
    EXPECT_TRUE(exit->out.empty());
    EXPECT_EQ(exit->err, "error: " + c.message + "\n\nUsage: " + c.usage +
                             "\n\nFor more information, try '--help'.\n");
  }
}

// A help request at any level, even after valid options, exits with 0, puts its text on stdout and
// leaves stderr empty. Each case gives one fragment that must appear in that help.
TEST(CommandLine, HelpGoesToStandardOutput) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--help"}, "GPU-aware host metrics exporter"},
      {{"-h"}, "--scrape-interval <SCRAPE_INTERVAL>"},
      {{"help"}, "KORVEN_LISTEN_ADDRESS"},
      {{"config", "--help"}, "korven-core config"},
      {{"config", "help"}, "show"},
      {{"server", "help"}, "disconnect"},
      {{"help", "server"}, "disconnect"},
      {{"metrics", "-h"}, "gpu-only"},
      {{"server", "connect", "--help"}, "--token"},
      {{"--enable-cpu", "false", "--help"}, "Subcommands"},
  };
  for (const auto& [args, in_help] : cases) {
    auto r = parse(args);
    auto* exit = std::get_if<CliExit>(&r);
    ASSERT_NE(exit, nullptr) << args.front();
    EXPECT_EQ(exit->status, 0);
    EXPECT_TRUE(exit->err.empty());
    // Only a substring is checked, so the rest of the help text can change without breaking this
    // test.
    EXPECT_NE(exit->out.find(in_help), std::string::npos) << exit->out;
  }
}

// A group named with no subcommand is a usage error: status 2 and the group's help on stderr,
// unlike an explicit help request, which goes to stdout with 0.
TEST(CommandLine, GroupWithoutSubcommandPrintsItsHelpOnStandardError) {
  for (const char* group : {"config", "server"}) {
    auto r = parse({group});
    auto* exit = std::get_if<CliExit>(&r);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, 2);
    EXPECT_TRUE(exit->out.empty());
    EXPECT_NE(exit->err.find(std::string("korven-core ") + group), std::string::npos) << exit->err;
  }
}

TEST(CommandLine, ValuesFromOptionsAndVariables) {
  Cli a = parsed({"--enable-cpu", "false", "status"});
  EXPECT_EQ(a.enable_cpu, false);
  ASSERT_TRUE(a.command.has_value());
  EXPECT_EQ(a.command->kind, Command::Kind::Status);

  EXPECT_EQ(parsed({}, {{"KORVEN_ENABLE_GPU", "false"}}).enable_gpu, false);
  // The command line wins over the variable for the same option, and for --config as well.
  EXPECT_EQ(parsed({"--enable-gpu", "true"}, {{"KORVEN_ENABLE_GPU", "false"}}).enable_gpu, true);
  // A variable set to the empty string gives a present empty value, not nullopt.
  EXPECT_EQ(parsed({}, {{"KORVEN_LISTEN_ADDRESS", ""}}).listen_address,
            std::optional<std::string>(""));
  EXPECT_EQ(parsed({"--listen-address=127.0.0.1:1"}).listen_address,
            std::optional<std::string>("127.0.0.1:1"));
  EXPECT_EQ(parsed({"--listen-address", ""}).listen_address, std::optional<std::string>(""));
  // A leading plus is accepted, and UINT64_MAX is the largest value taken; one more is refused in
  // the usage error cases.
  EXPECT_EQ(
      parsed({"--local-tsdb-retention-hours", "+18446744073709551615"}).local_tsdb_retention_hours,
      std::optional<uint64_t>(UINT64_MAX));
  EXPECT_EQ(parsed({"--node-power-envelope-watts", "350"}).node_power_envelope_watts,
            std::optional<double>(350));
  // The real-number reader accepts "Infinity" and stores an infinite double; it does not refuse
  // it.
  EXPECT_TRUE(
      std::isinf(*parsed({"--node-power-envelope-watts", "Infinity"}).node_power_envelope_watts));
  EXPECT_EQ(parsed({"--config", "a.toml"}, {{"KORVEN_CONFIG", "b.toml"}}).config,
            std::optional<std::string>("a.toml"));
  EXPECT_EQ(parsed({}, {{"KORVEN_CONFIG", "b.toml"}}).config, std::optional<std::string>("b.toml"));
  EXPECT_TRUE(parsed({"--no-color"}).no_color);
  // The common variable counts as the switch when it holds any text.
  EXPECT_TRUE(parsed({}, {{"NO_COLOR", "1"}}).no_color);
  // An empty NO_COLOR counts as unset, and only a non-empty value turns the switch on.
  EXPECT_FALSE(parsed({}, {{"NO_COLOR", ""}}).no_color);
  EXPECT_FALSE(parsed({}).no_color);
  EXPECT_FALSE(parsed({}).command.has_value());

  // metrics with no profile defaults to Basic.
  EXPECT_EQ(parsed({"metrics"}).command->profile, MetricsProfile::Basic);
  EXPECT_EQ(parsed({"metrics", "gpu-only"}).command->profile, MetricsProfile::GpuOnly);
  Cli set = parsed({"enable-metric-set", "all"});
  EXPECT_EQ(set.command->kind, Command::Kind::EnableMetricSet);
  EXPECT_EQ(set.command->set, MetricSet::All);
  // KEY_VALUE is stored whole, with every '=' kept; the parser does not split it.
  Cli kv = parsed({"config", "set", "a=b=c"});
  EXPECT_EQ(kv.command->config, ConfigCommand::Set);
  EXPECT_EQ(kv.command->key_value, "a=b=c");
  Cli connect = parsed({"server", "connect", "10.0.0.5:7000", "--token", "t"});
  EXPECT_EQ(connect.command->server, ServerCommand::Connect);
  EXPECT_EQ(connect.command->address, "10.0.0.5:7000");
  EXPECT_EQ(connect.command->token, std::optional<std::string>("t"));
  EXPECT_FALSE(parsed({"server", "connect", "x"}).command->token.has_value());
}

// "--opt=" gives the empty value and never takes the next argument, so "status" after it is still
// read as the subcommand.
TEST(CommandLine, EqualsWithNothingAfterItGivesTheEmptyValue) {
  Cli store = parsed({"--local-tsdb-path=", "status"});
  EXPECT_EQ(store.local_tsdb_path, std::optional<std::string>(""));
  ASSERT_TRUE(store.command.has_value());
  EXPECT_EQ(store.command->kind, Command::Kind::Status);

  Cli listen = parsed({"--listen-address=", "config", "show"});
  EXPECT_EQ(listen.listen_address, std::optional<std::string>(""));
  EXPECT_EQ(listen.command->config, ConfigCommand::Show);

  // The empty token is accepted both after and before the positional ADDRESS.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"server", "connect", "x", "--token="},
        std::vector<std::string>{"server", "connect", "--token=", "x"}}) {
    Cli connect = parsed(args);
    ASSERT_TRUE(connect.command.has_value());
    EXPECT_EQ(connect.command->address, "x");
    EXPECT_EQ(connect.command->token, std::optional<std::string>(""));
  }

  // Arguments that only look like "--opt=" keep every byte when they are values.
  EXPECT_EQ(parsed({"--listen-address", "--x=", "status"}).listen_address,
            std::optional<std::string>("--x="));
  // Only the first '=' separates name from value, so "a=b" stays whole.
  EXPECT_EQ(parsed({"--listen-address=a=b"}).listen_address, std::optional<std::string>("a=b"));
  // "--" ends option parsing, so "--a=b" after it fills the positional KEY_VALUE.
  EXPECT_EQ(parsed({"config", "set", "--", "--a=b"}).command->key_value, "--a=b");
  EXPECT_EQ(parsed({"server", "connect", "--token", "--t=", "x"}).command->token,
            std::optional<std::string>("--t="));
}

TEST(CommandLineOverrides, Conversions) {
  // Parses and then converts, returning cli_to_overrides' result, which is either overrides or an
  // error with a chain of messages.
  auto overrides = [](std::vector<std::string> args, const Env& env = {}) {
    return cli_to_overrides(parsed(args, env));
  };

  agent_core::config::AgentConfig defaults = agent_core::config::AgentConfig::defaults();
  agent_core::config::AgentConfig c = defaults;
  // No options and no variables give overrides that leave the defaults unchanged.
  c.apply_overrides(*overrides({}));
  EXPECT_EQ(c, defaults);

  EXPECT_EQ(overrides({"--scrape-interval", "10s"})->scrape_interval,
            agent_core::config::Duration::from_secs(10));
  // A value that does not convert keeps the reader's message as its cause, under the option or
  // variable it came from.
  struct Refused {
    std::vector<std::string> args;
    Env env;
    std::vector<std::string> chain;
  };
  // Two cases show the order of conversion. abc given on the command line is refused even though
  // KORVEN_SCRAPE_INTERVAL holds a valid 5s. With both a bad log level and a bad scrape interval,
  // only the scrape interval is reported. The log level reader lowercases its input, so LOUD is
  // reported as loud.
  const Refused refused[] = {
      {{"--scrape-interval", "10"},
       {},
       {"--scrape-interval: invalid value '10'", "time unit needed, for example 10sec or 10ms"}},
      {{"--scrape-interval", ""}, {}, {"--scrape-interval: invalid value ''", "value was empty"}},
      {{"--scrape-interval", "abc"},
       {{"KORVEN_SCRAPE_INTERVAL", "5s"}},
       {"--scrape-interval: invalid value 'abc'", "expected number at 0"}},
      {{},
       {{"KORVEN_SCRAPE_INTERVAL", ""}},
       {"--scrape-interval (from KORVEN_SCRAPE_INTERVAL): invalid value ''", "value was empty"}},
      {{"--log-level", "nope"},
       {{"KORVEN_SCRAPE_INTERVAL", "10"}},
       {"--scrape-interval (from KORVEN_SCRAPE_INTERVAL): invalid value '10'",
        "time unit needed, for example 10sec or 10ms"}},
      {{"--log-level", "LOUD"},
       {},
       {"--log-level: invalid value 'LOUD'", "unknown log level loud"}},
      {{"--log-level", "information"},
       {},
       {"--log-level: invalid value 'information'", "unknown log level information"}},
      {{},
       {{"KORVEN_LOG_LEVEL", ""}},
       {"--log-level (from KORVEN_LOG_LEVEL): invalid value ''", "unknown log level "}},
  };
  for (const auto& [args, env, chain] : refused) {
    auto r = overrides(args, env);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), chain);
  }
  // Log level names are matched without regard to case: DEBUG gives Debug.
  EXPECT_EQ(overrides({}, {{"KORVEN_LOG_LEVEL", "DEBUG"}})->log_level, agent_core::LogLevel::Debug);
  // true gives the orchestrator config built for the command line, and false gives no orchestrator
  // override at all.
  EXPECT_EQ(overrides({"--enable-orchestrator", "true"})->orchestrator,
            agent_core::config::OrchestratorConfig::from_command_line());
  EXPECT_FALSE(overrides({"--enable-orchestrator", "false"})->orchestrator.has_value());
  // managed_server is an optional holding an optional. An empty variable still gives an override,
  // and that override holds the empty string.
  auto empty_server = overrides({}, {{"KORVEN_MANAGED_SERVER", ""}});
  ASSERT_TRUE(empty_server->managed_server.has_value());
  EXPECT_EQ(*empty_server->managed_server, std::optional<std::string>(""));
}

TEST(StartUp, ConfigurationPath) {
  // Without --config, the path is the relative korven.toml.
  EXPECT_EQ(resolve_config_path(parsed({})), std::filesystem::path("korven.toml"));
  EXPECT_EQ(resolve_config_path(parsed({"--config", "/etc/k.toml"})),
            std::filesystem::path("/etc/k.toml"));
}

// A thread of the run time that cannot start (the address space or the thread count ran out)
// ends the process with 101 and one line saying so, whichever it was: a worker of the shared
// loop, one of the pool's or one of the daemon's connection loops. Each start in turn is made to
// fail, until a run whose every thread started ends at its configuration (status 1), before
// any step of a daemon would run.
TEST(ProcessEntry, AThreadOfTheRunTimeThatCannotStartEndsWith101) {
  // Names a config file in the temporary directory that the test never writes. A scrape interval
  // of 0s makes a run in which every thread started end with status 1 and a message naming
  // scrape_interval.
  const std::string absent = ::testing::TempDir() + "entry_absent.toml";
  const std::vector<std::string> args = {"korven-core",       "--config", absent,
                                         "--scrape-interval", "0s",       "daemon"};
  // The index of the thread start to fail in this run, counting from 0. The loop goes on until no
  // start reaches it.
  std::size_t fail_at = 0;
  for (;; ++fail_at) {
    SCOPED_TRACE("start " + std::to_string(fail_at) + " fails");
    std::size_t starts = 0;
    bool failed = false;
    // Counts each start. Start number fail_at throws a system_error for EAGAIN, which the runtime
    // must report and end on with 101. Every other start creates a real thread.
    agent_core::runtime::ThreadStart start = [&](std::function<void()> body) {
      if (starts++ == fail_at) {
        failed = true;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "no thread");
      }
      return agent_core::runtime::start_thread(std::move(body));
    };
    ::testing::internal::CaptureStderr();
    const int status = run_process(args, start);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Nothing was thrown, so fail_at is past the last start. Every thread started, and the run
    // ended at its configuration.
    if (!failed) {
      EXPECT_EQ(status, 1) << err;
      EXPECT_NE(err.find("scrape_interval"), std::string::npos) << err;
      break;
    }
    EXPECT_EQ(status, 101);
    EXPECT_EQ(err, "Failed building the Runtime: no thread: Resource temporarily unavailable\n");
    // Leaves the loop when the exit status is wrong, so a broken runtime cannot keep the loop
    // going forever.
    if (status != 101) break;
  }
  // Every thread had its turn: the pool's, the workers, then the connection loops.
  EXPECT_EQ(fail_at,
            agent_core::runtime::kBlockingThreads + 2 * agent_core::runtime::usable_processors());
}

}  // namespace
}  // namespace korven_core

namespace korven_core {
namespace {

// Writes more than 20000 bytes through CommandOutput into a pipe and checks that every byte comes
// out in order. Reading starts only after finish, so the text must stay below the pipe's capacity
// or the write would block.
TEST(CommandOutput, EveryByteArrivesAcrossBufferRefills) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string text;
  for (int i = 0; text.size() < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  {
    CommandOutput output(fds[1]);
    output.stream() << text;
    EXPECT_TRUE(output.finish().ok());
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  // read returns 0 only after the write end is closed, which is why fds[1] is closed first.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fds[0]);
  EXPECT_EQ(got, text);
}

// Two descriptors that fail every write: /dev/full gives ENOSPC, and a descriptor that was
// duplicated and then closed gives EBADF. finish must return "writing output" with the system's
// cause as its chain.
TEST(CommandOutput, LostOutputIsAnErrorWithTheSystemsCause) {
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  int closed = ::dup(full);
  ::close(closed);
  const std::pair<int, const char*> cases[] = {
      {full, "No space left on device (os error 28)"},
      {closed, "Bad file descriptor (os error 9)"},
  };
  for (const auto& [fd, cause] : cases) {
    CommandOutput output(fd);
    output.stream() << "Available profiles:\n";
    // The flush makes the first write fail before finish. finish must still report that earlier
    // failure, and the text written after it is dropped.
    output.stream().flush();
    output.stream() << "more that is dropped\n";
    auto r = output.finish();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"writing output", cause}));
  }
  ::close(full);
}

TEST(AgentClientAddress, BaseUrlFromTheListenAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.0.0.0:9100", "http://0.0.0.0:9100"},
      {"127.0.0.1:9100/", "http://127.0.0.1:9100"},
      {"http://host:1//", "http://host:1"},
      {"https://host:2", "https://host:2"},
      {"", "http:"},
  };
  // Addresses without a scheme get http, and trailing slashes are removed. An empty address gives
  // just "http:".
  for (const auto& [address, url] : cases)
    EXPECT_EQ(AgentClient::create(address).base_url(), url) << address;
}

// Each set turns on or off exactly its own switches, from a file holding the opposite of every
// one, and says so naming the file.
TEST(MetricSetCommands, EachSetSwitchesItsOwnSwitchesBothWays) {
  using C = agent_core::config::AgentConfig;
  // Maps each switch name to a pointer to its bool member, so every switch can be set and checked
  // in one loop.
  const std::map<std::string, bool C::*> switches = {
      {"cpu", &C::enable_cpu},
      {"memory", &C::enable_memory},
      {"disk", &C::enable_disk},
      {"network", &C::enable_network},
      {"gpu", &C::enable_gpu},
      {"power", &C::enable_power},
      {"mcp", &C::enable_mcp},
      {"app", &C::enable_app},
      {"rack", &C::enable_rack_thermals},
  };
  struct Case {
    MetricSet set;
    std::string name;
    // The switch names this set must change; every other switch must keep its value.
    std::vector<std::string> own;
  };
  const std::vector<Case> cases = {
      {MetricSet::Host, "Host", {"cpu", "memory", "disk", "network"}},
      {MetricSet::Gpu, "Gpu", {"gpu"}},
      {MetricSet::Power, "Power", {"power"}},
      {MetricSet::Mcp, "Mcp", {"mcp"}},
      {MetricSet::App, "App", {"app"}},
      {MetricSet::All,
       "All",
       {"cpu", "memory", "disk", "network", "gpu", "power", "mcp", "app", "rack"}},
  };
  const std::filesystem::path path = ::testing::TempDir() + "metric_set_commands.toml";
  for (const auto& c : cases) {
    for (bool enable : {true, false}) {
      SCOPED_TRACE(c.name + (enable ? " on" : " off"));
      C start = C::defaults();
      // Every switch starts at the opposite of the target, so a switch the command misses, or one
      // it should not touch, shows in the reload.
      for (const auto& [name, field] : switches) start.*field = !enable;
      ASSERT_TRUE(agent_core::config::write_config_file(path, start).ok());
      std::ostringstream out;
      auto done = command_toggle_metric_set(path, c.set, enable, out);
      ASSERT_TRUE(done.ok()) << done.error().render();
      EXPECT_EQ(out.str(), std::string(enable ? "Enabled" : "Disabled") + " metric set " + c.name +
                               " in " + path.string() + "\n");
      // Reloads the defaults overlaid with the rewritten file, so the check sees what was actually
      // written.
      auto back = agent_core::config::load_defaults_and_file(path);
      ASSERT_TRUE(back.ok()) << back.error().render();
      for (const auto& [name, field] : switches) {
        const bool own = std::find(c.own.begin(), c.own.end(), name) != c.own.end();
        EXPECT_EQ((*back).*field, own ? enable : !enable) << name;
      }
    }
  }
  std::filesystem::remove(path);
}

// Setting a managed server makes the mode managed. Its state is DEGRADED until a last contact time
// is set (5 here), and then it is CONNECTED.
TEST(ConsoleMode, ManagedWhenAServerIsSet) {
  agent_core::config::AgentConfig c = agent_core::config::AgentConfig::defaults();
  EXPECT_FALSE(console::agent_mode(c).is_managed());
  c.managed_server = "vigil:1";
  c.managed_node_id = "n1";
  console::AgentMode degraded = console::agent_mode(c);
  ASSERT_TRUE(degraded.is_managed());
  EXPECT_EQ(degraded.managed->server, "vigil:1");
  EXPECT_EQ(degraded.managed->node_id, std::optional<std::string>("n1"));
  EXPECT_EQ(degraded.managed->state, "DEGRADED");
  c.managed_last_contact_unix_ms = 5;
  EXPECT_EQ(console::agent_mode(c).managed->state, "CONNECTED");
}

}  // namespace
}  // namespace korven_core
