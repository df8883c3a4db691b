/*
 * Tests the `config set` and `config show` commands. The ConfigSet fixture gives each test a fresh
 * temporary directory and a korven.toml path inside it that does not exist yet, runs
 * command_config_set against that path while capturing what it prints, and reads the file back
 * whole. Expected file text is never written by hand: it is built by applying the same change to
 * AgentConfig::defaults() and rendering it with config_to_toml, so every check compares the entire
 * file. Refused inputs must return an error, print nothing and leave no file behind.
 */
#include "commands_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "config/config_file_render.hpp"

namespace korven_core {
namespace {

namespace fs = std::filesystem;
using agent_core::config::AgentConfig;

class ConfigSet : public ::testing::Test {
 protected:
  // Both variables are cleared before every test, so each test runs with neither set, whatever the
  // host environment holds.
  void SetUp() override {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    // mkdtemp replaces the XXXXXX suffix in place, so tmpl then holds the created directory's
    // name; a fatal failure here keeps the test body from running.
    char tmpl[] = "/tmp/korven-config-set-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Only a name: the file is not created, so each test starts on a node without a file.
    path_ = dir_ / "korven.toml";
  }
  // Removes the directory together with any file the command wrote into it.
  void TearDown() override { fs::remove_all(dir_); }

  // Each call gets a fresh stream, so printed holds only this call's output; the result is
  // returned unchanged so callers can render its error.
  agent_core::Result<void> set(const std::string& key_value, std::string* printed = nullptr) {
    std::ostringstream out;
    auto r = command_config_set(path_, key_value, out);
    if (printed != nullptr) *printed = out.str();
    return r;
  }
  // Reads the file as one string, so a test can compare it with a full rendering.
  std::string slurp() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  fs::path path_;
};

// Each key `config set` takes, on a node without a file: the file then holds the defaults with
// that one change.
TEST_F(ConfigSet, EveryKeyItTakesSetsItsOwnField) {
  // Each case pairs the command's input with a lambda that applies the same change to a defaults
  // configuration.
  struct Case {
    std::string key_value;
    std::function<void(AgentConfig&)> change;
  };
  // Values are checked after conversion: 1h30m is 3600 + 1800 = 5400 s, +0017 reads as 17, 1.5e3
  // as 1500, and 9223372036854775807 is the largest contact time accepted. enable_cpu=true changes
  // nothing, so its file must equal the plain defaults.
  const Case cases[] = {
      {"listen_address=[::1]:9200", [](AgentConfig& c) { c.listen_address = "[::1]:9200"; }},
      {"scrape_interval=1h30m",
       [](AgentConfig& c) { c.scrape_interval = agent_core::config::Duration::from_secs(5400); }},
      {"enable_cpu=false", [](AgentConfig& c) { c.enable_cpu = false; }},
      {"enable_memory=false", [](AgentConfig& c) { c.enable_memory = false; }},
      {"enable_disk=false", [](AgentConfig& c) { c.enable_disk = false; }},
      {"enable_network=false", [](AgentConfig& c) { c.enable_network = false; }},
      {"enable_gpu=false", [](AgentConfig& c) { c.enable_gpu = false; }},
      {"enable_power=false", [](AgentConfig& c) { c.enable_power = false; }},
      {"enable_mcp=true", [](AgentConfig& c) { c.enable_mcp = true; }},
      {"enable_app=true", [](AgentConfig& c) { c.enable_app = true; }},
      {"enable_rack_thermals=true", [](AgentConfig& c) { c.enable_rack_thermals = true; }},
      {"enable_cpu=true", [](AgentConfig&) {}},
      {"managed_server=vigil:7000", [](AgentConfig& c) { c.managed_server = "vigil:7000"; }},
      {"managed_cluster_id=", [](AgentConfig& c) { c.managed_cluster_id = ""; }},
      {"managed_node_id=n 1", [](AgentConfig& c) { c.managed_node_id = "n 1"; }},
      {"managed_join_token=a=b", [](AgentConfig& c) { c.managed_join_token = "a=b"; }},
      {"managed_last_contact_unix_ms=+0017",
       [](AgentConfig& c) { c.managed_last_contact_unix_ms = 17; }},
      {"managed_last_contact_unix_ms=9223372036854775807",
       [](AgentConfig& c) { c.managed_last_contact_unix_ms = 9223372036854775807ULL; }},
      {"node_power_envelope_watts=1.5e3",
       [](AgentConfig& c) { c.node_power_envelope_watts = 1500; }},
      {"node_power_envelope_watts=-Infinity",
       [](AgentConfig& c) { c.node_power_envelope_watts = -INFINITY; }},
      {"log_level=Warning", [](AgentConfig& c) { c.log_level = agent_core::LogLevel::Warn; }},
      {"log_level=TRACE", [](AgentConfig& c) { c.log_level = agent_core::LogLevel::Trace; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_value);
    // Without this removal the previous case's change would still be in the file and this case's
    // expected text would not match.
    fs::remove(path_);
    std::string printed;
    auto r = set(c.key_value, &printed);
    ASSERT_TRUE(r.ok()) << r.error().render();
    // The key ends at the first '=' only, so managed_join_token=a=b sets the value a=b.
    const std::string key = c.key_value.substr(0, c.key_value.find('='));
    EXPECT_EQ(printed, "Updated " + key + " in " + path_.string() + "\n");
    AgentConfig expected = AgentConfig::defaults();
    c.change(expected);
    // Comparing the whole file also proves that no field other than the set one moved.
    EXPECT_EQ(slurp(), *agent_core::config::config_to_toml(expected));
  }
}

// A value that does not read is refused with its kind's reason under the key and value; a key
// that `config set` does not take is refused by name. Nothing is written either way.
TEST_F(ConfigSet, RefusalsNameTheKeyOrTheReason) {
  // A bad value renders as "<key>: invalid value '<value>'" followed by its cause; a tab in the
  // value is shown as \t.
  const std::pair<std::string, std::string> cases[] = {
      {"enable_gpu", "use key=value syntax"},
      {"enable_gpu=False",
       "enable_gpu: invalid value 'False'\n\nCaused by:\n    provided string was not `true` or "
       "`false`"},
      {"enable_rack_thermals= true",
       "enable_rack_thermals: invalid value ' true'\n\nCaused by:\n    provided string was not "
       "`true` or `false`"},
      {"scrape_interval=10",
       "scrape_interval: invalid value '10'\n\nCaused by:\n    time unit needed, for example "
       "10sec or 10ms"},
      {"scrape_interval=", "scrape_interval: invalid value ''\n\nCaused by:\n    value was empty"},
      {"scrape_interval=0s",
       "scrape_interval: invalid value '0s'\n\nCaused by:\n    scrape_interval must be greater "
       "than zero"},
      {"listen_address=localhost",
       "listen_address: invalid value 'localhost'\n\nCaused by:\n    invalid socket address"},
      {"managed_server=\t",
       "managed_server: invalid value '\\t'\n\nCaused by:\n    the server address is empty"},
      {"managed_last_contact_unix_ms=",
       "managed_last_contact_unix_ms: invalid value ''\n\nCaused by:\n    cannot parse integer "
       "from empty string"},
      {"managed_last_contact_unix_ms=+",
       "managed_last_contact_unix_ms: invalid value '+'\n\nCaused by:\n    invalid digit found "
       "in string"},
      {"managed_last_contact_unix_ms=-5",
       "managed_last_contact_unix_ms: invalid value '-5'\n\nCaused by:\n    invalid digit found "
       "in string"},
      {"managed_last_contact_unix_ms=12x",
       "managed_last_contact_unix_ms: invalid value '12x'\n\nCaused by:\n    invalid digit found "
       "in string"},
      {"managed_last_contact_unix_ms=18446744073709551616",
       "managed_last_contact_unix_ms: invalid value '18446744073709551616'\n\nCaused by:\n    "
       "number too large to fit in target type"},
      // The digits are read in turn: an overflow is met before the letter after it.
      {"managed_last_contact_unix_ms=99999999999999999999x",
       "managed_last_contact_unix_ms: invalid value '99999999999999999999x'\n\nCaused by:\n    "
       "number too large to fit in target type"},
      {"managed_last_contact_unix_ms=18446744073709551615",
       "out-of-range value for `managed_last_contact_unix_ms`: 18446744073709551615 is above the "
       "largest TOML integer 9223372036854775807"},
      {"node_power_envelope_watts=",
       "node_power_envelope_watts: invalid value ''\n\nCaused by:\n    cannot parse float from "
       "empty string"},
      {"node_power_envelope_watts= 1",
       "node_power_envelope_watts: invalid value ' 1'\n\nCaused by:\n    invalid float literal"},
      {"node_power_envelope_watts=0x10",
       "node_power_envelope_watts: invalid value '0x10'\n\nCaused by:\n    invalid float literal"},
      {"log_level=LOUD",
       "log_level: invalid value 'LOUD'\n\nCaused by:\n    unknown log level loud"},
      // Keys of the file that `config set` does not take, a second name, another spelling.
      {"enable_gpu_amd=true", "unknown config key enable_gpu_amd"},
      {"enable_gpu_mig=true", "unknown config key enable_gpu_mig"},
      {"enable_gpu_events=true", "unknown config key enable_gpu_events"},
      {"gpu_visible_devices=0", "unknown config key gpu_visible_devices"},
      {"mig_config_devices=0", "unknown config key mig_config_devices"},
      {"k8s_mode=true", "unknown config key k8s_mode"},
      {"enable_local_tsdb=false", "unknown config key enable_local_tsdb"},
      {"local_tsdb_path=/x", "unknown config key local_tsdb_path"},
      {"local_tsdb_retention_hours=1", "unknown config key local_tsdb_retention_hours"},
      {"local_tsdb_max_disk_mb=1", "unknown config key local_tsdb_max_disk_mb"},
      {"orchestrator=x", "unknown config key orchestrator"},
      {"app_metrics_url=http://x", "unknown config key app_metrics_url"},
      {"scrape_interval_seconds=5s", "unknown config key scrape_interval_seconds"},
      {"Enable_gpu=true", "unknown config key Enable_gpu"},
      {" enable_gpu=true", "unknown config key  enable_gpu"},
      {"=true", "unknown config key "},
      // An unknown key is refused before its value is looked at.
      {"enable_orchestrator=maybe", "unknown config key enable_orchestrator"},
  };
  // A refusal must fail, print nothing, and leave the path absent.
  for (const auto& [key_value, message] : cases) {
    SCOPED_TRACE(key_value);
    std::string printed;
    auto r = set(key_value, &printed);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().render(), message);
    EXPECT_EQ(printed, "");
    // Since path_ never existed, this also catches a command that writes an empty or partial file
    // before refusing.
    EXPECT_FALSE(fs::exists(path_));
  }
}

// What is set lands beside what the file held: its other keys stay, its comments go.
TEST_F(ConfigSet, OtherKeysOfTheFileStay) {
  // The temporary stream closes at the end of this statement, so the file is complete before set
  // reads it; it holds a comment and two keys that `config set` refuses by name.
  std::ofstream(path_) << "# hand written\nenable_gpu_mig = true\nlocal_tsdb_path = \"/d\"\n";
  ASSERT_TRUE(set("enable_app=true").ok());
  // The expected text is the defaults, plus the file's two keys, plus the one set; the rendering
  // has no comment line, so the hand-written comment must be gone.
  AgentConfig expected = AgentConfig::defaults();
  expected.enable_gpu_mig = true;
  expected.local_tsdb_path = "/d";
  expected.enable_app = true;
  EXPECT_EQ(slurp(), *agent_core::config::config_to_toml(expected));
}

// `config show` prints the configuration it is given with both tokens masked, nothing else.
TEST(ConfigShow, TokensAreShownAsSet) {
  AgentConfig config = AgentConfig::defaults();
  config.managed_join_token = "JOIN-secret";
  // A token is placed in the orchestrator section too, so both masked fields are exercised at
  // once.
  agent_core::config::OrchestratorConfig section =
      agent_core::config::OrchestratorConfig::from_command_line();
  section.token = "ORCH-secret";
  config.orchestrator = section;
  std::ostringstream out;
  ASSERT_TRUE(command_config_show("k.toml", config, out).ok());

  // The expected output is the same configuration with each token replaced by "(set)", after a
  // path line and followed by one newline.
  AgentConfig shown = config;
  shown.managed_join_token = "(set)";
  shown.orchestrator->token = "(set)";
  EXPECT_EQ(out.str(), "Config path: k.toml\n" + *agent_core::config::config_to_toml(shown) + "\n");
  // No part of either secret may reach the output.
  EXPECT_EQ(out.str().find("secret"), std::string::npos);

  // Absent tokens stay absent.
  config.managed_join_token.reset();
  // With both tokens reset, the output must equal the unmasked rendering, so an absent token is
  // not shown as "(set)".
  config.orchestrator->token.reset();
  std::ostringstream plain;
  ASSERT_TRUE(command_config_show("k.toml", config, plain).ok());
  EXPECT_EQ(plain.str(),
            "Config path: k.toml\n" + *agent_core::config::config_to_toml(config) + "\n");
}

}  // namespace
}  // namespace korven_core
