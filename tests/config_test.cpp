/*
 * Checks the agent configuration's defaults, its debug text, how override records are layered, and
 * log-level parsing. Defaults are read under controlled XDG_DATA_HOME and HOME values, because the
 * store path is derived from them. debug_form is compared both whole and in fragments, which pins
 * its formatting and the hiding of secrets. apply_overrides must replace only the keys that are
 * present, and a later call wins over an earlier one. parse_log_level is held to case-insensitive
 * names, exact error messages and an absent input that succeeds.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace agent_core::config {
namespace {

// Runs `body` with XDG_DATA_HOME and HOME set as given (nullptr: unset).
template <class F>
void with_env(const char* xdg, const char* home, F body) {
  // setenv's third argument 1 replaces whatever the previous case left behind. Nothing is restored
  // afterwards, so later tests in the same process see the last values set here.
  auto set = [](const char* name, const char* value) {
    if (value == nullptr)
      ::unsetenv(name);
    else
      ::setenv(name, value, 1);
  };
  set("XDG_DATA_HOME", xdg);
  set("HOME", home);
  body();
}

TEST(ConfigDefaults, StoreDirectoryFollowsTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* path;
  };
  // With XDG_DATA_HOME=/data the store is /data/korven/tsdb. An empty or unusable XDG value falls
  // back to HOME plus /.local/share/korven/tsdb. With neither variable usable the path is
  // /var/lib/korven/tsdb. The fourth case has an unusable XDG value and no HOME, so it lands on
  // /var/lib.
  const Case cases[] = {
      {"/data", "/root", "/data/korven/tsdb"},
      {"", "/root", "/root/.local/share/korven/tsdb"},  // empty counts as unset
      {nullptr, "/root", "/root/.local/share/korven/tsdb"},
      {"\xff\xfe", nullptr, "/var/lib/korven/tsdb"},  // not UTF-8 counts as unset
      {nullptr, nullptr, "/var/lib/korven/tsdb"},
  };
  for (const Case& c : cases) {
    // defaults() is called inside the body so it reads the variables this case just set, not those
    // of the case before.
    with_env(c.xdg, c.home, [&] { EXPECT_EQ(AgentConfig::defaults().local_tsdb_path, c.path); });
  }
}

TEST(ConfigDefaults, DebugFormOfTheDefaults) {
  with_env(nullptr, nullptr, [] {
    // The whole text is compared, so any change in field order, quoting or the None form of
    // optional fields fails here. The store path is the /var/lib fallback because both variables
    // are unset.
    EXPECT_EQ(
        debug_form(AgentConfig::defaults()),
        "AgentConfig { listen_address: \"0.0.0.0:9100\", scrape_interval: 5s, enable_cpu: true, "
        "enable_memory: true, enable_disk: true, enable_network: true, enable_gpu: true, "
        "enable_gpu_amd: false, enable_power: true, enable_gpu_mig: false, enable_gpu_events: "
        "false, "
        "gpu_visible_devices: None, mig_config_devices: None, k8s_mode: false, enable_mcp: false, "
        "enable_app: false, enable_rack_thermals: false, managed_server: None, managed_cluster_id: "
        "None, "
        "managed_node_id: None, managed_join_token: None, managed_last_contact_unix_ms: None, "
        "node_power_envelope_watts: None, enable_local_tsdb: true, local_tsdb_path: "
        "\"/var/lib/korven/tsdb\", local_tsdb_retention_hours: 48, local_tsdb_max_disk_mb: 2048, "
        "log_level: Info, orchestrator: None, app_metrics_url: \"http://127.0.0.1:8000/metrics\" "
        "}");
  });
}

TEST(ConfigDebugForm, ValuesSecretsAndTheSection) {
  AgentConfig c = AgentConfig::defaults();
  c.node_power_envelope_watts = 350;
  c.managed_join_token = "s3cr3t-join";
  c.managed_server = "vigil \"a\"\n";
  c.managed_last_contact_unix_ms = 17;
  OrchestratorConfig section = OrchestratorConfig::from_command_line();
  section.token = "orch-t0ken";
  c.orchestrator = section;
  // One second plus 500'000'000 of the second part is printed as 1.5s in the debug form.
  c.scrape_interval = Duration::from_parts(1, 500'000'000);
  std::string text = debug_form(c);
  // The integer 350 comes back as 350.0, so the watts are written in a floating form.
  EXPECT_NE(text.find("node_power_envelope_watts: Some(350.0)"), std::string::npos) << text;
  EXPECT_NE(text.find("managed_join_token: Some(<redacted>)"), std::string::npos) << text;
  // The server's quotes and newline come out escaped inside the quoted value, so the whole text
  // stays on one line.
  EXPECT_NE(text.find("managed_server: Some(\"vigil \\\"a\\\"\\n\")"), std::string::npos) << text;
  EXPECT_NE(text.find("managed_last_contact_unix_ms: Some(17)"), std::string::npos) << text;
  EXPECT_NE(text.find("scrape_interval: 1.5s,"), std::string::npos) << text;
  EXPECT_NE(
      text.find(
          "orchestrator: Some(OrchestratorConfig { enabled: true, allow_public: false, token: "
          "Some(<redacted>), enable_zombie_reaper: true, enable_turbo_mode: false, "
          "enable_bin_packing: "
          "false, enable_flash_preemption: false, enable_dataset_prefetch: false, "
          "enable_bandwidth_reserve: false, enable_fs_cleanup: false })"),
      std::string::npos)
      << text;
  // Apart from the <redacted> markers, no part of either secret may appear anywhere in the text.
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(text.find("t0ken"), std::string::npos);
}

TEST(ConfigOverridesApply, NeutralRecordChangesNothing) {
  AgentConfig c = AgentConfig::defaults();
  c.managed_server = "x";
  c.orchestrator = OrchestratorConfig{};
  AgentConfig before = c;
  // A default ConfigOverrides has no key present, so every field must stay equal, including the
  // optional fields set just above.
  c.apply_overrides(ConfigOverrides{});
  EXPECT_EQ(c, before);
}

TEST(ConfigOverridesApply, PresentKeysReplaceAndOnlyThose) {
  AgentConfig base = AgentConfig::defaults();
  base.managed_server = "vigil:1";
  OrchestratorConfig old_section;
  old_section.enabled = true;
  old_section.allow_public = true;
  old_section.token = "old";
  base.orchestrator = old_section;

  ConfigOverrides o;
  o.enable_gpu_amd = true;
  o.enable_cpu = false;
  o.node_power_envelope_watts = 350;
  // Wrapping the value in std::optional marks the key as present with a value. The same wrapper
  // left empty further down means present and cleared, which differs from an absent key.
  o.managed_cluster_id = std::optional<std::string>("c1");
  o.orchestrator = OrchestratorConfig::from_command_line();
  AgentConfig c = base;
  c.apply_overrides(o);

  AgentConfig expected = base;
  expected.enable_gpu_amd = true;
  expected.enable_cpu = false;
  expected.node_power_envelope_watts = 350;
  expected.managed_cluster_id = "c1";
  // The section replaces the old one whole, so the old token and allow_public=true are dropped
  // rather than merged.
  expected.orchestrator = OrchestratorConfig::from_command_line();  // whole: no token, not public
  EXPECT_EQ(c, expected);

  ConfigOverrides clear;
  clear.managed_server = std::optional<std::string>();  // present and empty
  // Because the key is present, applying this record clears managed_server instead of keeping
  // vigil:1.
  c.apply_overrides(clear);
  EXPECT_FALSE(c.managed_server.has_value());
}

TEST(ConfigOverridesApply, LaterLayerWins) {
  AgentConfig c = AgentConfig::defaults();
  ConfigOverrides file;
  file.listen_address = "127.0.0.1:1";
  ConfigOverrides cli;
  cli.listen_address = "127.0.0.1:2";
  // The file layer is applied first and the command-line layer second, so the second value is the
  // one kept.
  c.apply_overrides(file);
  c.apply_overrides(cli);
  EXPECT_EQ(c.listen_address, "127.0.0.1:2");
}

TEST(LogLevelText, LenientNames) {
  const std::pair<const char*, LogLevel> accepted[] = {
      {"error", LogLevel::Error}, {"WARNING", LogLevel::Warn}, {"Warn", LogLevel::Warn},
      {"warn", LogLevel::Warn},   {"INFO", LogLevel::Info},    {"DeBuG", LogLevel::Debug},
      {"trace", LogLevel::Trace},
  };
  for (const auto& [text, level] : accepted) {
    auto r = parse_log_level(std::string(text));
    ASSERT_TRUE(r.ok()) << text;
    // ** unwraps the result and then the optional it holds. The name matching ignores case, and
    // both WARNING and Warn map to Warn.
    EXPECT_EQ(**r, level) << text;
  }
  // Error messages repeat the input with ASCII letters lowered, so LOUD becomes loud. Other bytes
  // are kept as given.
  const std::pair<const char*, const char*> refused[] = {
      {"information", "unknown log level information"},
      {"LOUD", "unknown log level loud"},
      {"", "unknown log level "},
      {" info", "unknown log level  info"},  // no blank is taken off
      {"\xC3\x89RROR", "unknown log level \xC3\x89rror"},
  };
  for (const auto& [text, message] : refused) {
    auto r = parse_log_level(std::string(text));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), message);
  }
  // An absent input is not an error: it succeeds and holds an empty optional.
  auto absent = parse_log_level(std::nullopt);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
}

}  // namespace
}  // namespace agent_core::config
