// Every configuration key, one at a time: the file line it renders as, the field that line sets
// when read back, and its part of the debug form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "config/config.hpp"
#include "config/config_file.hpp"
#include "config/config_file_render.hpp"

namespace agent_core::config {
namespace {

// Removes both variables before building the defaults, so each test compares against defaults
// built under the same environment.
AgentConfig defaults_without_home() {
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  return AgentConfig::defaults();
}

// Passes when `after` differs from `before` only inside one occurrence of `part` in `after`,
// and that occurrence stands between `open` and `close` (or at the very start or end).
::testing::AssertionResult changed_only_within(const std::string& before, const std::string& after,
                                               const std::string& part, std::string_view open,
                                               std::string_view close) {
  if (before == after) return ::testing::AssertionFailure() << "nothing changed: " << after;
  // Length of the start that both strings share.
  size_t prefix = 0;
  while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix])
    ++prefix;
  size_t suffix = 0;
  // Length of the shared end, kept from overlapping the shared start in either string. For
  // example, "x=1\n" → "x=12\n" gives prefix 3 and suffix 1, so the changed span of after is the
  // "2" at index 3.
  while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
         before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
    ++suffix;
  const size_t changed_end = after.size() - suffix;
  // An occurrence covers the change only if it starts at or before prefix and ends at or after
  // changed_end.
  for (size_t at = after.find(part); at != std::string::npos; at = after.find(part, at + 1)) {
    if (at > prefix || at + part.size() < changed_end) continue;
    // The occurrence must also sit on boundaries. With open "\n", a line "x = 1" cannot match
    // inside "max = 1".
    const bool opened = at == 0 || std::string_view(after).substr(0, at).ends_with(open);
    const bool closed = at + part.size() == after.size() ||
                        std::string_view(after).substr(at + part.size()).starts_with(close);
    if (opened && closed) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the change is not confined to `" << part << "`:\n"
                                       << before << "\n->\n"
                                       << after;
}

struct KeyCase {
  // Sets one field of a copy of the defaults to a non-default value.
  std::function<void(AgentConfig&)> change;
  std::string toml;   // the lines this key renders as (the header's empty line included)
  std::string debug;  // its part of the debug form
};

// The section's lines, after the empty line before its header, and its part of the debug form.
const std::string kSectionToml =
    "\n[orchestrator]\nenabled = true\nallow_public = false\ntoken = \"t\"\n"
    "enable_zombie_reaper = true\nenable_turbo_mode = false\nenable_bin_packing = false\n"
    "enable_flash_preemption = false\nenable_dataset_prefetch = false\n"
    "enable_bandwidth_reserve = false\nenable_fs_cleanup = true\n";
// The token is shown only as <redacted>, never as its value.
const std::string kSectionDebug =
    "orchestrator: Some(OrchestratorConfig { enabled: true, allow_public: false, token: "
    "Some(<redacted>), enable_zombie_reaper: true, enable_turbo_mode: false, enable_bin_packing: "
    "false, enable_flash_preemption: false, enable_dataset_prefetch: false, "
    "enable_bandwidth_reserve: false, enable_fs_cleanup: true })";

// Declaration order; every value differs from the default.
const KeyCase kKeys[] = {
    {[](AgentConfig& c) { c.listen_address = "127.0.0.1:9200"; },
     "listen_address = \"127.0.0.1:9200\"\n", "listen_address: \"127.0.0.1:9200\""},
    {[](AgentConfig& c) { c.scrape_interval = Duration::from_secs(90); },
     "scrape_interval = \"1m 30s\"\n", "scrape_interval: 90s"},
    {[](AgentConfig& c) { c.enable_cpu = false; }, "enable_cpu = false\n", "enable_cpu: false"},
    {[](AgentConfig& c) { c.enable_memory = false; }, "enable_memory = false\n",
     "enable_memory: false"},
    {[](AgentConfig& c) { c.enable_disk = false; }, "enable_disk = false\n", "enable_disk: false"},
    {[](AgentConfig& c) { c.enable_network = false; }, "enable_network = false\n",
     "enable_network: false"},
    {[](AgentConfig& c) { c.enable_gpu = false; }, "enable_gpu = false\n", "enable_gpu: false"},
    {[](AgentConfig& c) { c.enable_gpu_amd = true; }, "enable_gpu_amd = true\n",
     "enable_gpu_amd: true"},
    {[](AgentConfig& c) { c.enable_power = false; }, "enable_power = false\n",
     "enable_power: false"},
    {[](AgentConfig& c) { c.enable_gpu_mig = true; }, "enable_gpu_mig = true\n",
     "enable_gpu_mig: true"},
    {[](AgentConfig& c) { c.enable_gpu_events = true; }, "enable_gpu_events = true\n",
     "enable_gpu_events: true"},
    {[](AgentConfig& c) { c.gpu_visible_devices = "0,1"; }, "gpu_visible_devices = \"0,1\"\n",
     "gpu_visible_devices: Some(\"0,1\")"},
    {[](AgentConfig& c) { c.mig_config_devices = "GPU-1"; }, "mig_config_devices = \"GPU-1\"\n",
     "mig_config_devices: Some(\"GPU-1\")"},
    {[](AgentConfig& c) { c.k8s_mode = true; }, "k8s_mode = true\n", "k8s_mode: true"},
    {[](AgentConfig& c) { c.enable_mcp = true; }, "enable_mcp = true\n", "enable_mcp: true"},
    {[](AgentConfig& c) { c.enable_app = true; }, "enable_app = true\n", "enable_app: true"},
    {[](AgentConfig& c) { c.enable_rack_thermals = true; }, "enable_rack_thermals = true\n",
     "enable_rack_thermals: true"},
    {[](AgentConfig& c) { c.managed_server = "vigil:7000"; }, "managed_server = \"vigil:7000\"\n",
     "managed_server: Some(\"vigil:7000\")"},
    {[](AgentConfig& c) { c.managed_cluster_id = "c1"; }, "managed_cluster_id = \"c1\"\n",
     "managed_cluster_id: Some(\"c1\")"},
    {[](AgentConfig& c) { c.managed_node_id = "n1"; }, "managed_node_id = \"n1\"\n",
     "managed_node_id: Some(\"n1\")"},
    {[](AgentConfig& c) { c.managed_join_token = "tok"; }, "managed_join_token = \"tok\"\n",
     "managed_join_token: Some(<redacted>)"},
    {[](AgentConfig& c) { c.managed_last_contact_unix_ms = 17; },
     "managed_last_contact_unix_ms = 17\n", "managed_last_contact_unix_ms: Some(17)"},
    {[](AgentConfig& c) { c.node_power_envelope_watts = 350; },
     "node_power_envelope_watts = 350.0\n", "node_power_envelope_watts: Some(350.0)"},
    {[](AgentConfig& c) { c.enable_local_tsdb = false; }, "enable_local_tsdb = false\n",
     "enable_local_tsdb: false"},
    {[](AgentConfig& c) { c.local_tsdb_path = "/srv/tsdb"; }, "local_tsdb_path = \"/srv/tsdb\"\n",
     "local_tsdb_path: \"/srv/tsdb\""},
    {[](AgentConfig& c) { c.local_tsdb_retention_hours = 72; }, "local_tsdb_retention_hours = 72\n",
     "local_tsdb_retention_hours: 72"},
    {[](AgentConfig& c) { c.local_tsdb_max_disk_mb = 512; }, "local_tsdb_max_disk_mb = 512\n",
     "local_tsdb_max_disk_mb: 512"},
    {[](AgentConfig& c) { c.log_level = LogLevel::Debug; }, "log_level = \"debug\"\n",
     "log_level: Debug"},
    {[](AgentConfig& c) {
       // from_command_line() with a token and enable_fs_cleanup set; these are the values
       // kSectionToml and kSectionDebug show.
       OrchestratorConfig s = OrchestratorConfig::from_command_line();
       s.token = "t";
       s.enable_fs_cleanup = true;
       c.orchestrator = s;
     },
     kSectionToml, kSectionDebug},
    {[](AgentConfig& c) { c.app_metrics_url = "http://127.0.0.1:9000/metrics"; },
     "app_metrics_url = \"http://127.0.0.1:9000/metrics\"\n",
     "app_metrics_url: \"http://127.0.0.1:9000/metrics\""},
};

TEST(ConfigKeys, EachKeyIsRenderedReadAndShownAsItsOwnField) {
  // For each key, three checks follow. The render may differ from the default render only within
  // the key's lines, starting at a line start. Those lines, parsed alone over the defaults, must
  // reproduce the change. The debug form may change only within the key's entry.
  const AgentConfig defaults = defaults_without_home();
  const std::string default_toml = *config_to_toml(defaults);
  const std::string default_debug = debug_form(defaults);
  for (const KeyCase& key : kKeys) {
    SCOPED_TRACE(key.toml);
    AgentConfig changed = defaults;
    key.change(changed);

    auto toml = config_to_toml(changed);
    ASSERT_TRUE(toml.ok()) << toml.error().message();
    // An empty close always matches, so only the line start is required.
    EXPECT_TRUE(changed_only_within(default_toml, *toml, key.toml, "\n", ""));

    // The key's lines alone, read over the defaults, give back exactly that one change.
    auto read = parse_config_text(key.toml);
    ASSERT_TRUE(read.ok()) << read.error().message();
    AgentConfig back = defaults;
    back.apply_overrides(std::move(*read));
    EXPECT_EQ(back, changed);

    const std::string shown = debug_form(changed);
    // Two tries, because an entry ends at a comma, or at " }" when it is the last field.
    EXPECT_TRUE(changed_only_within(default_debug, shown, key.debug, " ", ",") ||
                changed_only_within(default_debug, shown, key.debug, " ", " }"))
        << shown;
  }
}

// The file's second name of the scrape interval, which is read but never written.
TEST(ConfigKeys, TheScrapeIntervalIsAlsoReadUnderItsSecondName) {
  // Only this name is given, and it must set scrape_interval to 90 s as if written under the main
  // name.
  auto read = parse_config_text("scrape_interval_seconds = \"1m 30s\"\n");
  ASSERT_TRUE(read.ok());
  AgentConfig config = defaults_without_home();
  config.apply_overrides(std::move(*read));
  AgentConfig expected = defaults_without_home();
  expected.scrape_interval = Duration::from_secs(90);
  EXPECT_EQ(config, expected);
}

// Every key set: the top-level keys in declaration order, then the section's table; the debug
// form holds the section in its place.
TEST(ConfigKeys, EveryKeySetAtOnceByteForByte) {
  AgentConfig all = defaults_without_home();
  // Each change sets a different field, so applying them all in one pass leaves every field at its
  // non-default value.
  for (const KeyCase& key : kKeys) key.change(all);
  // app_metrics_url is rendered before the section although it follows orchestrator in declaration
  // order. In TOML, a key written after a table header belongs to that table. The debug form keeps
  // declaration order.
  EXPECT_EQ(*config_to_toml(all),
            "listen_address = \"127.0.0.1:9200\"\n"
            "scrape_interval = \"1m 30s\"\n"
            "enable_cpu = false\n"
            "enable_memory = false\n"
            "enable_disk = false\n"
            "enable_network = false\n"
            "enable_gpu = false\n"
            "enable_gpu_amd = true\n"
            "enable_power = false\n"
            "enable_gpu_mig = true\n"
            "enable_gpu_events = true\n"
            "gpu_visible_devices = \"0,1\"\n"
            "mig_config_devices = \"GPU-1\"\n"
            "k8s_mode = true\n"
            "enable_mcp = true\n"
            "enable_app = true\n"
            "enable_rack_thermals = true\n"
            "managed_server = \"vigil:7000\"\n"
            "managed_cluster_id = \"c1\"\n"
            "managed_node_id = \"n1\"\n"
            "managed_join_token = \"tok\"\n"
            "managed_last_contact_unix_ms = 17\n"
            "node_power_envelope_watts = 350.0\n"
            "enable_local_tsdb = false\n"
            "local_tsdb_path = \"/srv/tsdb\"\n"
            "local_tsdb_retention_hours = 72\n"
            "local_tsdb_max_disk_mb = 512\n"
            "log_level = \"debug\"\n"
            "app_metrics_url = \"http://127.0.0.1:9000/metrics\"\n" +
                kSectionToml);
  EXPECT_EQ(debug_form(all),
            "AgentConfig { listen_address: \"127.0.0.1:9200\", scrape_interval: 90s, enable_cpu: "
            "false, enable_memory: false, enable_disk: false, enable_network: false, enable_gpu: "
            "false, enable_gpu_amd: true, enable_power: false, enable_gpu_mig: true, "
            "enable_gpu_events: true, gpu_visible_devices: Some(\"0,1\"), mig_config_devices: "
            "Some(\"GPU-1\"), k8s_mode: true, enable_mcp: true, enable_app: true, "
            "enable_rack_thermals: true, managed_server: Some(\"vigil:7000\"), "
            "managed_cluster_id: Some(\"c1\"), managed_node_id: Some(\"n1\"), managed_join_token: "
            "Some(<redacted>), managed_last_contact_unix_ms: Some(17), node_power_envelope_watts: "
            "Some(350.0), enable_local_tsdb: false, local_tsdb_path: \"/srv/tsdb\", "
            "local_tsdb_retention_hours: 72, local_tsdb_max_disk_mb: 512, log_level: Debug, " +
                kSectionDebug + ", app_metrics_url: \"http://127.0.0.1:9000/metrics\" }");
}

// A document naming every key holds each once in declaration order; the reader takes them in
// any order.
TEST(ConfigKeys, AllKeysReadBackInAnyOrder) {
  AgentConfig all = defaults_without_home();
  std::string reversed, table;
  for (const KeyCase& key : kKeys) {
    key.change(all);
    // A table comes after the top-level keys.
    (key.toml.starts_with("\n[") ? table : reversed).insert(0, key.toml);
  }
  reversed.append(table);
  auto read = parse_config_text(reversed);
  ASSERT_TRUE(read.ok()) << read.error().message();
  AgentConfig back = defaults_without_home();
  // Reading must not depend on key order: the reversed document must give back every change.
  back.apply_overrides(std::move(*read));
  EXPECT_EQ(back, all);
}

}  // namespace
}  // namespace agent_core::config
