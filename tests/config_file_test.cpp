/*
 * Tests reading configuration TOML into overrides, rendering an AgentConfig back to TOML, and
 * writing, loading and inspecting the file on disk. Reads are judged by the wording of refusals
 * and by applying parsed overrides over a default AgentConfig. Writes are judged by line layout
 * and by a render-then-read round trip. A fixture gives each disk test its own temporary
 * directory, so modes, owners, links and leftover files can be checked, and so can the rule that a
 * refused or failed write leaves the existing file untouched.
 */
#include "config/config_file.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "config/config_check.hpp"
#include "config/config_file_diagnostics.hpp"
#include "config/config_file_render.hpp"
#include "config/config_file_replace.hpp"

namespace agent_core::config {
namespace {

namespace fs = std::filesystem;

// The orchestrator switches the section requires, in declaration order; allow_public and token may
// be left out. Parsed on its own, this section equals OrchestratorConfig::from_command_line() (see
// ExampleDocument).
const char* kFullSection =
    "enabled = true\n"
    "enable_zombie_reaper = true\n"
    "enable_turbo_mode = false\n"
    "enable_bin_packing = false\n"
    "enable_flash_preemption = false\n"
    "enable_dataset_prefetch = false\n"
    "enable_bandwidth_reserve = false\n"
    "enable_fs_cleanup = false\n";

// Both variables are removed from the process environment before the defaults are built, and they
// stay removed for every later test in the process. Each comparison is therefore against defaults
// built under the same environment.
AgentConfig defaults_without_home() {
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  return AgentConfig::defaults();
}

// A parse failure is recorded as a non-fatal failure, and the plain defaults are returned so the
// caller's comparison still runs and reports a difference.
AgentConfig read_over_defaults(std::string_view text) {
  auto o = parse_config_text(text);
  EXPECT_TRUE(o.ok()) << (o.ok() ? "" : o.error().message());
  AgentConfig c = defaults_without_home();
  if (o.ok()) c.apply_overrides(std::move(*o));
  return c;
}

// Each expectation is a substring of the message, so some cases check only the part that matters.
// scrape_interval and its second name are one field, so giving both is a duplicate in either
// order. An orchestrator array must hold exactly 10 elements.
TEST(ConfigFileRead, RefusedDocumentsNameTheKeyAndWhatWasExpected) {
  const std::pair<std::string, std::string> cases[] = {
      {"enable_gpu = \"false\"",
       "invalid type: string \"false\", expected a boolean for key `enable_gpu` at line 1 column "
       "14"},
      {"scrape_interval = 5",
       "invalid type: integer `5`, expected a duration for key `scrape_interval`"},
      {"scrape_interval_seconds = 5",
       "invalid type: integer `5`, expected a duration for key `scrape_interval_seconds`"},
      {"scrape_interval = \"5\"",
       "invalid value: string \"5\", expected a duration for key `scrape_interval`"},
      {"local_tsdb_retention_hours = -1", "invalid value: integer `-1`, expected u64"},
      {"local_tsdb_max_disk_mb = 1.5", "invalid type: floating point `1.5`, expected u64"},
      {"listen_address = 5",
       "invalid type: integer `5`, expected a string for key `listen_address`"},
      {"node_power_envelope_watts = \"1\"", "expected f64"},
      {"log_level = \"Info\"",
       "unknown variant `Info`, expected one of `error`, `warn`, `info`, `debug`, `trace`"},
      {"log_level = \"warning\"", "unknown variant `warning`"},
      {"log_level = { warn = {}, info = {} }", "map with 2 entries"},
      {"log_level = {}", "map with 0 entries"},
      {"log_level = { warn = { a = 1 } }", "expected unit"},
      {"log_level = { loud = {} }", "unknown variant `loud`"},
      {"log_level = 3", "invalid type: integer `3`, expected string or map"},
      {"scrape_interval = \"1s\"\nscrape_interval_seconds = \"2s\"",
       "duplicate field `scrape_interval`"},
      {"scrape_interval_seconds = \"2s\"\nscrape_interval = \"1s\"",
       "duplicate field `scrape_interval`"},
      {"[orchestrator]\nenabled = true\n",
       "missing field `enable_zombie_reaper` for key `orchestrator`"},
      {"orchestrator = \"on\"", "invalid type: string \"on\", expected struct OrchestratorConfig"},
      {"orchestrator = [true, false]",
       "invalid length 2, expected struct OrchestratorConfig with 10 elements"},
      {"[orchestrator]\n" + std::string(kFullSection) + "token = 5\n",
       "expected a string for key `orchestrator.token`"},
      {"[orchestrator]\n" + std::string(kFullSection) + "allow_public = 1\n",
       "for key `orchestrator.allow_public`"},
      // File order decides, not the parser's sorted order.
      {"enable_gpu = \"x\"\nenable_cpu = \"y\"", "for key `enable_gpu`"},
      {"a = 1\na = 2\n", "in the document root"},
      // A repeated key is named from its parsed form, however it was written.
      {"enable_gpu = true\n\"enable_gpu\" = false\n",
       "cannot redefine existing boolean 'enable_gpu' in the document root"},
      {"enable_gpu = true\n'enable_gpu' = false\n", "boolean 'enable_gpu' in the document root"},
      {"a.b = 1\na . \"b\" = 2\n", "integer 'a.b' in the document root"},
      {"\"a b\" = 1\n\"a\\u0020b\" = 2\n", "integer '\"a b\"' in the document root"},
      {"\"\u00e9\\\"\" = 1\n\"\u00e9\\\"\" = 2\n", "integer '\"\u00e9\\\"\"' in the document root"},
      {"x = { a = 1, \"a\" = 2 }\n", "integer 'a'"},
      {"[orchestrator]\n[\"orchestrator\"]\n", "cannot redefine existing table 'orchestrator'"},
      {"x = [", "TOML parse error at line 1"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = parse_config_text(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().message().find(expected), std::string::npos)
        << text << "\n -> " << r.error().message();
  }
}

TEST(ConfigFileRead, MissingSwitchNamesTheFirstInDeclarationOrder) {
  std::string section = kFullSection;
  // Erasing from the found position to the end drops only the last line, so the reader must name
  // that switch as missing.
  section.erase(section.find("enable_fs_cleanup"));
  auto r = parse_config_text("[orchestrator]\n" + section);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("missing field `enable_fs_cleanup`"), std::string::npos);
}

TEST(ConfigFileRead, ExampleDocument) {
  // retention is not a known key and is ignored. Applying the parsed overrides must equal applying
  // the hand-built ones over the same defaults.
  auto o = parse_config_text(
      std::string("scrape_interval_seconds = \"10s\"\nenable_gpu = false\nlog_level = \"debug\"\n"
                  "retention = 7\n\n[orchestrator]\n") +
      kFullSection);
  ASSERT_TRUE(o.ok()) << o.error().message();
  ConfigOverrides expected;
  expected.scrape_interval = Duration::from_secs(10);
  expected.enable_gpu = false;
  expected.log_level = LogLevel::Debug;
  expected.orchestrator = OrchestratorConfig::from_command_line();
  AgentConfig a = defaults_without_home();
  AgentConfig b = a;
  a.apply_overrides(std::move(*o));
  b.apply_overrides(expected);
  EXPECT_EQ(a, b);
}

TEST(ConfigFileRead, AcceptedForms) {
  AgentConfig base = defaults_without_home();
  // Unknown keys and tables, even nested ones, leave the defaults unchanged. An empty string still
  // sets an optional to present.
  EXPECT_EQ(read_over_defaults(""), base);
  EXPECT_EQ(read_over_defaults(
                "unknown = { deep = [1, 2] }\nenable_orchestrator = true\n[other]\nx = 1\n"),
            base);
  EXPECT_EQ(read_over_defaults("scrape_interval = \"1m\"").scrape_interval,
            Duration::from_secs(60));
  EXPECT_EQ(read_over_defaults("scrape_interval = \"1h30m\"").scrape_interval,
            Duration::from_secs(5400));
  EXPECT_EQ(read_over_defaults("log_level = { trace = {} }").log_level, LogLevel::Trace);
  EXPECT_EQ(read_over_defaults("node_power_envelope_watts = 1200").node_power_envelope_watts,
            1200.0);
  EXPECT_EQ(read_over_defaults("managed_server = \"\"").managed_server,
            std::optional<std::string>(""));
  // Per TOML, a literal string keeps its backslash, and a multi-line basic string drops the
  // newline right after its opening quotes.
  EXPECT_EQ(read_over_defaults("listen_address = 'lit\\eral'").listen_address, "lit\\eral");
  EXPECT_EQ(read_over_defaults("listen_address = \"\"\"\nmulti\"\"\"").listen_address, "multi");
  // INT64_MAX is the largest integer TOML can hold, and it must reach the u64 field unchanged.
  EXPECT_EQ(read_over_defaults("managed_last_contact_unix_ms = 9223372036854775807")
                .managed_last_contact_unix_ms,
            std::optional<uint64_t>(9223372036854775807ULL));

  // A key below the table header belongs to the table.
  AgentConfig below = read_over_defaults(std::string("[orchestrator]\n") + kFullSection +
                                         "listen_address = \"x\"\n");
  EXPECT_EQ(below.listen_address, base.listen_address);
  ASSERT_TRUE(below.orchestrator.has_value());
  // Absent keys read as allow_public false and no token. The stray listen_address inside the table
  // is ignored rather than refused.
  EXPECT_FALSE(below.orchestrator->allow_public);
  EXPECT_FALSE(below.orchestrator->token.has_value());

  // Positional order is enabled, allow_public, token, then the seven switches. An array, an inline
  // table (whose extra key future is ignored) and dotted keys must all give this same value.
  OrchestratorConfig all_on{true, true, "t", true, true, true, true, true, true, true};
  EXPECT_EQ(read_over_defaults(
                "orchestrator = [true, true, \"t\", true, true, true, true, true, true, true]")
                .orchestrator,
            all_on);
  EXPECT_EQ(
      read_over_defaults(
          "orchestrator = { enabled = true, allow_public = true, token = \"t\", "
          "enable_zombie_reaper "
          "= true, enable_turbo_mode = true, enable_bin_packing = true, enable_flash_preemption = "
          "true, enable_dataset_prefetch = true, enable_bandwidth_reserve = true, "
          "enable_fs_cleanup = true, future = 1 }")
          .orchestrator,
      all_on);
  EXPECT_EQ(
      read_over_defaults(
          "orchestrator.enabled = true\norchestrator.allow_public = true\norchestrator.token = "
          "\"t\"\norchestrator.enable_zombie_reaper = true\norchestrator.enable_turbo_mode = "
          "true\norchestrator.enable_bin_packing = true\norchestrator.enable_flash_preemption = "
          "true\norchestrator.enable_dataset_prefetch = true\n"
          "orchestrator.enable_bandwidth_reserve = true\norchestrator.enable_fs_cleanup = true\n")
          .orchestrator,
      all_on);
}

// std::getline yields no empty element after a trailing newline, so the size is the number of
// lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Sets every optional and non-default value. The token holds quotes, a backslash, a tab and a
// control byte the renderer must escape. The last contact is the largest TOML integer, the
// interval is 90.25 s, and the section's token is present but empty.
AgentConfig everything_set() {
  AgentConfig c = defaults_without_home();
  c.gpu_visible_devices = "0,1";
  c.mig_config_devices = "GPU-1";
  c.managed_server = "vigil:7000";
  c.managed_cluster_id = "c";
  c.managed_node_id = "n";
  c.managed_join_token = "tok \"quoted\" \\ \t\x01 end";
  c.managed_last_contact_unix_ms = 9223372036854775807ULL;
  c.node_power_envelope_watts = 1500;
  c.scrape_interval = Duration::from_parts(90, 250'000'000);
  c.log_level = LogLevel::Trace;
  OrchestratorConfig s = OrchestratorConfig::from_command_line();
  s.token = "";
  s.enable_fs_cleanup = true;
  c.orchestrator = s;
  return c;
}

TEST(ConfigFileWrite, FixedLayout) {
  auto text = config_to_toml(defaults_without_home());
  ASSERT_TRUE(text.ok());
  // The defaults render as 21 lines ending in a newline, with scrape_interval on the second line.
  EXPECT_EQ(lines_of(*text).size(), 21u);
  EXPECT_EQ(text->back(), '\n');
  EXPECT_EQ(text->find("scrape_interval = \"5s\"\n"), text->find('\n') + 1);

  auto full = config_to_toml(everything_set());
  ASSERT_TRUE(full.ok());
  std::vector<std::string> lines = lines_of(*full);
  // Expected: 29 top-level lines, an empty line, the header, then ten section lines.
  // app_metrics_url is the last top-level key, and an empty token still renders as a line.
  ASSERT_EQ(lines.size(), 29u + 1 + 1 + 10);
  EXPECT_EQ(lines[28].rfind("app_metrics_url = ", 0), 0u);
  EXPECT_EQ(lines[29], "");
  EXPECT_EQ(lines[30], "[orchestrator]");
  EXPECT_EQ(lines[31], "enabled = true");
  EXPECT_EQ(lines[33], "token = \"\"");
  // A whole-number float keeps ".0", so it reads back as a float and not an integer.
  EXPECT_NE(full->find("node_power_envelope_watts = 1500.0\n"), std::string::npos);

  AgentConfig no_token = everything_set();
  no_token.orchestrator->token.reset();
  // An absent token drops its line, leaving nine section lines.
  EXPECT_EQ(lines_of(*config_to_toml(no_token)).size(), 29u + 1 + 1 + 9);
}

TEST(ConfigFileWrite, RoundTrip) {
  // Negative infinity, a very small float, a path with non-ASCII and DEL bytes, and a zero
  // interval must each read back equal. The render itself does not refuse the zero interval that
  // writer_check would refuse.
  AgentConfig infinite = defaults_without_home();
  infinite.node_power_envelope_watts = -INFINITY;
  AgentConfig tiny = defaults_without_home();
  tiny.node_power_envelope_watts = 1e-300;
  tiny.local_tsdb_path = "caf\xC3\xA9 \x7f";
  AgentConfig zero = defaults_without_home();
  zero.scrape_interval = Duration{};
  for (const AgentConfig& c : {defaults_without_home(), everything_set(), infinite, tiny, zero}) {
    auto text = config_to_toml(c);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(read_over_defaults(*text), c) << *text;
  }
  // NaN never compares equal, so it is checked by its rendered text and by isnan after reading
  // back.
  AgentConfig nan = defaults_without_home();
  nan.node_power_envelope_watts = NAN;
  auto text = config_to_toml(nan);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("node_power_envelope_watts = nan\n"), std::string::npos);
  EXPECT_TRUE(std::isnan(*read_over_defaults(*text).node_power_envelope_watts));
}

// TOML integers are signed 64-bit, so u64 values of 2^63 and above fail to render with an
// out-of-range message. Each of the three u64 fields is tried alone.
TEST(ConfigFileWrite, RefusesUnsignedValuesAboveTheTomlRange) {
  for (int which = 0; which < 3; ++which) {
    AgentConfig c = defaults_without_home();
    if (which == 0) c.managed_last_contact_unix_ms = 9223372036854775808ULL;
    if (which == 1) c.local_tsdb_retention_hours = UINT64_MAX;
    if (which == 2) c.local_tsdb_max_disk_mb = 9223372036854775808ULL;
    auto text = config_to_toml(c);
    ASSERT_FALSE(text.ok());
    EXPECT_NE(text.error().message().find("out-of-range"), std::string::npos);
  }
}

// Each test gets a fresh directory from mkdtemp, removed with its contents afterwards. entries()
// counts what is in it, which is how tests catch a leftover temporary file.
class ConfigFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korven-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Creates or truncates the file.
  static void spit(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  fs::path dir_;
};

TEST_F(ConfigFileOnDisk, NewFileIsPrivateAndReadsBack) {
  fs::path p = dir_ / "korven.toml";
  AgentConfig c = everything_set();
  ASSERT_TRUE(write_config_file(p, c).ok());
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // Only the owner's read and write bits are set on a new file.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto back = load_defaults_and_file(p);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
  EXPECT_EQ(entries(), 1u);  // no temporary file left behind
}

// A write through a symlink replaces the target's content and keeps the link. The target keeps
// mode 0644 and, when run as root so chown is possible, its uid and gid. Only the link and the
// target remain.
TEST_F(ConfigFileOnDisk, ExistingFileKeepsModeAndOwnerAndLinksStay) {
  fs::path target = dir_ / "real.toml";
  fs::path link = dir_ / "korven.toml";
  spit(target, "enable_gpu = false\n");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0);
  }
  fs::create_symlink("real.toml", link);

  ASSERT_TRUE(write_config_file(link, defaults_without_home()).ok());
  EXPECT_TRUE(fs::is_symlink(link));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  EXPECT_EQ(slurp(target), *config_to_toml(defaults_without_home()));
  EXPECT_EQ(entries(), 2u);
}

TEST_F(ConfigFileOnDisk, OwnerThatCannotBeKeptIsRefused) {
  // Runs only as root. The file is root-owned but writable by everyone, in a directory writable by
  // everyone.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to switch to another user";
  fs::path p = dir_ / "korven.toml";
  spit(p, "enable_gpu = false\n");
  ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  // The child changes its user and group, so the outcome travels back as an exit code: 0 means
  // refused as expected, 1 means any other result, and 2 means the switch failed. gtest assertions
  // in the child would not reach the parent.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another user may write the file but could not hand a new one back to its owner.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto r = write_config_file(p, defaults_without_home());
    bool refused =
        !r.ok() && r.error().message().rfind("cannot keep the owner and group of ", 0) == 0;
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The refusal comes before the file is touched, and no temporary file remains.
  EXPECT_EQ(slurp(p), "enable_gpu = false\n");
  EXPECT_EQ(entries(), 1u);
}

// Whichever command or screen writes it, no file is written that the daemon would not start on.
TEST_F(ConfigFileOnDisk, AConfigurationTheDaemonRefusesIsNotWritten) {
  fs::path p = dir_ / "korven.toml";
  spit(p, "# hand written\nenable_gpu = false\n");
  AgentConfig zero_interval = defaults_without_home();
  zero_interval.scrape_interval = agent_core::config::Duration{};
  AgentConfig no_port = defaults_without_home();
  no_port.listen_address = "localhost";
  // The write's message is only the first line of the check's render, without the cause. Neither
  // the file nor the directory changes.
  for (const auto& [config, message] :
       {std::pair{zero_interval, "scrape_interval: invalid value '0s'"},
        std::pair{no_port, "listen_address: invalid value 'localhost'"}}) {
    SCOPED_TRACE(message);
    auto written = write_config_file(p, config);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message(), message);
    EXPECT_EQ(slurp(p), "# hand written\nenable_gpu = false\n");
    EXPECT_EQ(entries(), 1u);
  }
}

// A refused value that the file holds already is not the write's: each key of a hand-edited file
// with two of them can be mended in turn, in either order, the other written back as it stands,
// while a new refused value is still refused.
TEST_F(ConfigFileOnDisk, ARefusedValueTheFileHoldsAlreadyIsWrittenBackAsItStands) {
  fs::path p = dir_ / "korven.toml";
  const std::string hand = "scrape_interval = \"0s\"\nlisten_address = \"x\"\n";
  // Each Mend replaces one of the two refused values and names the line of the other, which must
  // still be in the file after that write.
  struct Mend {
    std::function<void(AgentConfig&)> set;
    std::string other_kept;  // the line of the value still to mend
  };
  const Mend address{[](AgentConfig& c) { c.listen_address = "127.0.0.1:9100"; },
                     "scrape_interval = \"0s\"\n"};
  const Mend interval{[](AgentConfig& c) { c.scrape_interval = Duration::from_secs(5); },
                      "listen_address = \"x\"\n"};
  for (const auto& [first, second] : {std::pair{address, interval}, std::pair{interval, address}}) {
    SCOPED_TRACE(first.other_kept);
    spit(p, hand);
    auto config = agent_core::config::load_defaults_and_file(p);
    ASSERT_TRUE(config.ok());

    // 'y' is a new refused value, not the one the file holds, so the write is refused and the file
    // keeps its bytes. Restoring "x" then puts back the value the file already holds.
    config->listen_address = "y";
    auto refused = write_config_file(p, *config);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "listen_address: invalid value 'y'");
    EXPECT_EQ(slurp(p), hand);
    config->listen_address = "x";

    // The first write is accepted although the other key still holds the refused value read from
    // the file. After the second mend, the file passes writer_check.
    first.set(*config);
    ASSERT_TRUE(write_config_file(p, *config).ok());
    EXPECT_NE(slurp(p).find(first.other_kept), std::string::npos);
    second.set(*config);
    ASSERT_TRUE(write_config_file(p, *config).ok());
    auto mended = agent_core::config::load_defaults_and_file(p);
    ASSERT_TRUE(mended.ok());
    EXPECT_TRUE(agent_core::config::writer_check(*mended).ok());
    EXPECT_EQ(entries(), 1u);
  }
}

TEST_F(ConfigFileOnDisk, FailedRenderLeavesTheFileAsItWas) {
  fs::path p = dir_ / "korven.toml";
  spit(p, "# hand written\nenable_gpu = false\n");
  AgentConfig c = defaults_without_home();
  // The render fails on this out-of-range retention, and the existing file must be left as it was.
  c.local_tsdb_retention_hours = UINT64_MAX;
  EXPECT_FALSE(write_config_file(p, c).ok());
  EXPECT_EQ(slurp(p), "# hand written\nenable_gpu = false\n");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(ConfigFileOnDisk, CommandLineSectionNeverReplacesTheStoredOne) {
  fs::path p = dir_ / "korven.toml";
  const std::string stored =
      "[orchestrator]\nenabled = false\nallow_public = true\ntoken = \"keep-me\"\n" +
      std::string(kFullSection).substr(std::string(kFullSection).find('\n') + 1);
  spit(p, stored);
  AgentConfig running = defaults_without_home();
  running.orchestrator = OrchestratorConfig::from_command_line();
  running.managed_server = "vigil";
  ASSERT_TRUE(write_config_file(p, running).ok());
  auto back = load_defaults_and_file(p);
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->orchestrator.has_value());
  EXPECT_EQ(back->orchestrator->token, std::optional<std::string>("keep-me"));
  EXPECT_TRUE(back->orchestrator->allow_public);
  EXPECT_EQ(back->managed_server, std::optional<std::string>("vigil"));

  // Without a stored section, the running one is what there is to write.
  fs::path fresh = dir_ / "fresh.toml";
  ASSERT_TRUE(write_config_file(fresh, running).ok());
  EXPECT_EQ(load_defaults_and_file(fresh)->orchestrator, OrchestratorConfig::from_command_line());
}

TEST_F(ConfigFileOnDisk, ReadFailuresAreFileSystemErrors) {
  fs::path p = dir_ / "korven.toml";
  // A byte that is not valid UTF-8 is refused with the stream message.
  spit(p, "listen_address = \"\xff\"\n");
  auto r = load_config_file(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "stream did not contain valid UTF-8");
  // Loading a directory reports the operating-system error of the failed read.
  auto d = load_config_file(dir_);
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().message().find("os error 21"), std::string::npos);
  // 17 MiB of comment characters exceed the 16 MiB limit.
  spit(p, std::string(17u << 20, '#'));
  auto big = load_config_file(p);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "the file is larger than 16 MiB");
  // A missing path and a dangling link both count as absent, so presence follows links.
  EXPECT_FALSE(config_file_present(dir_ / "missing.toml"));
  fs::create_symlink("nowhere", dir_ / "dangling.toml");
  EXPECT_FALSE(config_file_present(dir_ / "dangling.toml"));
}

TEST_F(ConfigFileOnDisk, TokenWarningWhenGroupOrOthersCanRead) {
  fs::path target = dir_ / "real.toml";
  fs::path link = dir_ / "korven.toml";
  spit(target, "");
  fs::create_symlink("real.toml", link);
  // Only group or other read bits warn; the write-only modes 0620 and 0602 give none. The mode is
  // taken from the link's target, but the message names the path as given and shows the mode in
  // four octal digits.
  const std::pair<mode_t, const char*> cases[] = {
      {0600, nullptr}, {0620, nullptr}, {0602, nullptr},
      {0640, "0640"},  {0604, "0604"},  {0644, "0644"},
  };
  for (const auto& [mode, shown] : cases) {
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    auto warning = readable_token_warning(link);
    if (shown == nullptr) {
      EXPECT_FALSE(warning) << std::oct << mode;
    } else {
      EXPECT_EQ(warning, "join token stored in " + link.string() +
                             ", which group or others can read (mode " + shown + ")");
    }
  }
  // A missing file gives no warning.
  EXPECT_FALSE(readable_token_warning(dir_ / "missing.toml"));
}

TEST_F(ConfigFileOnDisk, OnlyRegularFilesAreRead) {
  // A FIFO without a writer must not hold the reader; a link to one is refused the same way.
  fs::path fifo = dir_ / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir_ / "to-fifo.toml");
  fs::path socket_path = dir_ / "socket.toml";
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf truncates a path longer than sun_path instead of writing past it.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Each of these non-regular files, including one reached through a link, counts as present but
  // is refused with a message naming its kind.
  const std::pair<fs::path, std::string> cases[] = {
      {fifo, "not a regular file (a named pipe)"},
      {dir_ / "to-fifo.toml", "not a regular file (a named pipe)"},
      {socket_path, "not a regular file (a socket)"},
      {"/dev/null", "not a regular file (a character device)"},
  };
  for (const auto& [path, message] : cases) {
    EXPECT_TRUE(config_file_present(path)) << path;
    auto r = load_config_file(path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().message(), message) << path;
  }
  ::close(sock);
}

}  // namespace
}  // namespace agent_core::config
