/*
 * Checks single-threaded registry behavior against exact text: a fresh render, the family
 * catalogue, label and sample ordering, number formatting, counter clamping, escaping and
 * sanitizing of labels and help, duplicate registration, descriptor rules, shared handles, series
 * removal, render capacity, the shared render cache, the ReadDomain that holds retired objects,
 * gather against the parsed text, and an external promtool check. Most tests build a registry with
 * make_registry, write through its typed members, render with encode and cut one family out with
 * family_text. The shared-render and removal tests also read registry counters (shared_renders,
 * read_domain()->pending()) to see how much work was done or is still held.
 */
#include "metrics/registry.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/exposition_parser.hpp"
#include "support/large_node_metrics.hpp"

using agent_core::metrics::MetricsRegistry;
namespace metrics = agent_core::metrics;

namespace {

// Builds the full catalogue registry. A failed create is recorded as a non-fatal expectation
// carrying the rendered error, so each test keeps its own assertions.
MetricsRegistry make_registry() {
  auto created = MetricsRegistry::create();
  EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().render());
  return std::move(created).value();
}

// Unwraps the rendered text. A failure is recorded, not fatal, so callers can compare the result
// directly with expected strings.
std::string encode(const MetricsRegistry& r) {
  auto text = r.encode();
  EXPECT_TRUE(text.ok());
  return std::move(text).value();
}

// The HELP and TYPE lines and the samples of one family, as rendered.
std::string family_text(const std::string& text, const std::string& name) {
  // The trailing space keeps a family from matching a longer name that starts with it. For
  // example, searching for korven_disk_read_bytes_total does not stop at a hypothetical
  // korven_disk_read_bytes_total_x.
  const std::string help = "# HELP " + name + " ";
  size_t start = text.find(help);
  // An absent family gives "", which tests use to check that a family with no children is left out
  // of the render.
  if (start == std::string::npos) return "";
  // The search for the next block starts past this HELP line so it cannot find itself. With no
  // later family the cut runs to the end of the text.
  size_t end = text.find("# HELP ", start + help.size());
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

// Only the 27 families without labels appear, each at 0, ordered by the bytes of their names. That
// is why load_avg_15m comes before load_avg_1m: '5' sorts before 'm'.
TEST(MetricsRegistry, FreshRegistryRendersOnlyTheUnlabelledFamiliesAtZero) {
  const std::string expected =
      "# HELP korven_agent_config_reloads_total Number of config reloads\n"
      "# TYPE korven_agent_config_reloads_total counter\n"
      "korven_agent_config_reloads_total 0\n"
      "# HELP korven_agent_running Agent running flag\n"
      "# TYPE korven_agent_running gauge\n"
      "korven_agent_running 0\n"
      "# HELP korven_agent_start_time_seconds Agent process start time in unix seconds\n"
      "# TYPE korven_agent_start_time_seconds gauge\n"
      "korven_agent_start_time_seconds 0\n"
      "# HELP korven_app_tokens_per_sec Application token generation rate (tokens/sec)\n"
      "# TYPE korven_app_tokens_per_sec gauge\n"
      "korven_app_tokens_per_sec 0\n"
      "# HELP korven_cpu_context_switches_total Total context switches\n"
      "# TYPE korven_cpu_context_switches_total counter\n"
      "korven_cpu_context_switches_total 0\n"
      "# HELP korven_cpu_interrupts_total Total interrupts\n"
      "# TYPE korven_cpu_interrupts_total counter\n"
      "korven_cpu_interrupts_total 0\n"
      "# HELP korven_cpu_load_avg_15m 15-minute system load average\n"
      "# TYPE korven_cpu_load_avg_15m gauge\n"
      "korven_cpu_load_avg_15m 0\n"
      "# HELP korven_cpu_load_avg_1m 1-minute system load average\n"
      "# TYPE korven_cpu_load_avg_1m gauge\n"
      "korven_cpu_load_avg_1m 0\n"
      "# HELP korven_cpu_load_avg_5m 5-minute system load average\n"
      "# TYPE korven_cpu_load_avg_5m gauge\n"
      "korven_cpu_load_avg_5m 0\n"
      "# HELP korven_degradation_score Aggregate degradation score (sum of domain flags)\n"
      "# TYPE korven_degradation_score gauge\n"
      "korven_degradation_score 0\n"
      "# HELP korven_memory_available_bytes Available memory in bytes\n"
      "# TYPE korven_memory_available_bytes gauge\n"
      "korven_memory_available_bytes 0\n"
      "# HELP korven_memory_buffers_bytes Memory buffers in bytes\n"
      "# TYPE korven_memory_buffers_bytes gauge\n"
      "korven_memory_buffers_bytes 0\n"
      "# HELP korven_memory_cached_bytes Cached memory in bytes\n"
      "# TYPE korven_memory_cached_bytes gauge\n"
      "korven_memory_cached_bytes 0\n"
      "# HELP korven_memory_free_bytes Free memory in bytes\n"
      "# TYPE korven_memory_free_bytes gauge\n"
      "korven_memory_free_bytes 0\n"
      "# HELP korven_memory_total_bytes Total physical memory in bytes\n"
      "# TYPE korven_memory_total_bytes gauge\n"
      "korven_memory_total_bytes 0\n"
      "# HELP korven_memory_used_bytes Used memory in bytes\n"
      "# TYPE korven_memory_used_bytes gauge\n"
      "korven_memory_used_bytes 0\n"
      "# HELP korven_network_degradation_retrans Flag (0/1) when TCP retransmissions occur during "
      "the scrape window\n"
      "# TYPE korven_network_degradation_retrans gauge\n"
      "korven_network_degradation_retrans 0\n"
      "# HELP korven_network_tcp_retrans_total Total TCP retransmissions (from /proc/net/netstat "
      "TCPSegRetrans)\n"
      "# TYPE korven_network_tcp_retrans_total counter\n"
      "korven_network_tcp_retrans_total 0\n"
      "# HELP korven_node_energy_joules_total Total node energy consumption in joules\n"
      "# TYPE korven_node_energy_joules_total counter\n"
      "korven_node_energy_joules_total 0\n"
      "# HELP korven_node_power_envelope_exceeded 1 if node power envelope is exceeded; otherwise "
      "0\n"
      "# TYPE korven_node_power_envelope_exceeded gauge\n"
      "korven_node_power_envelope_exceeded 0\n"
      "# HELP korven_node_power_watts Whole-node power draw in watts (from BMC/IPMI/PDU/hwmon if "
      "available)\n"
      "# TYPE korven_node_power_watts gauge\n"
      "korven_node_power_watts 0\n"
      "# HELP korven_page_in_bytes_total Total page-in bytes\n"
      "# TYPE korven_page_in_bytes_total counter\n"
      "korven_page_in_bytes_total 0\n"
      "# HELP korven_page_out_bytes_total Total page-out bytes\n"
      "# TYPE korven_page_out_bytes_total counter\n"
      "korven_page_out_bytes_total 0\n"
      "# HELP korven_swap_degradation_spike Flag (0/1) when swap in/out spikes during the scrape "
      "window\n"
      "# TYPE korven_swap_degradation_spike gauge\n"
      "korven_swap_degradation_spike 0\n"
      "# HELP korven_swap_free_bytes Free swap in bytes\n"
      "# TYPE korven_swap_free_bytes gauge\n"
      "korven_swap_free_bytes 0\n"
      "# HELP korven_swap_total_bytes Total swap in bytes\n"
      "# TYPE korven_swap_total_bytes gauge\n"
      "korven_swap_total_bytes 0\n"
      "# HELP korven_swap_used_bytes Used swap in bytes\n"
      "# TYPE korven_swap_used_bytes gauge\n"
      "korven_swap_used_bytes 0\n";

  EXPECT_EQ(encode(make_registry()), expected);
}

// Each of the 129 families must have a unique name with the korven_ prefix. Counters must end in
// _total and gauges must not, so the kind can be read from the name.
TEST(MetricsRegistry, CatalogueRegistersEveryFamilyOnceUnderItsKind) {
  MetricsRegistry r = make_registry();
  auto families = r.registry->families();
  std::set<std::string> names;
  size_t gauges = 0, counters = 0, with_samples = 0;
  for (const auto& f : families) {
    names.insert(f->name());
    EXPECT_TRUE(f->name().starts_with("korven_")) << f->name();
    const bool total = f->name().ends_with("_total");
    if (f->type() == metrics::FamilyType::Counter) {
      ++counters;
      EXPECT_TRUE(total) << f->name();
    } else {
      ++gauges;
      EXPECT_FALSE(total) << f->name();
    }
    if (f->has_samples()) ++with_samples;
  }
  // A repeated name would make the set smaller than the list.
  EXPECT_EQ(names.size(), families.size());
  EXPECT_EQ(families.size(), 129u);
  EXPECT_EQ(gauges, 85u);
  EXPECT_EQ(counters, 44u);
  // 27 is the number of unlabelled families in the fresh render above, so the other 102 report no
  // samples until a child is made.
  EXPECT_EQ(with_samples, 27u);
}

// Label pairs render sorted by label name, whatever order they were declared in. Samples then sort
// by the bytes of their values in that name order, so index="10" comes before index="2" because
// '1' is below '2'. Among the index="2" samples, GPU-a precedes GPU-b.
TEST(MetricsRegistry, LabelsRenderByNameAndSamplesByValueBytes) {
  MetricsRegistry r = make_registry();
  // Values given in declared order: uuid, then index.
  r.gpu_power_watts.with({"GPU-b", "2"}).set(1);
  r.gpu_power_watts.with({"GPU-a", "10"}).set(2);
  r.gpu_power_watts.with({"GPU-a", "2"}).set(3);
  // Given as node "1", to "0"; it renders second, because node="0" sorts first.
  r.numa_distance.with({"1", "0"}).set(21);
  r.numa_distance.with({"0", "1"}).set(20);
  const std::string text = encode(r);
  EXPECT_EQ(family_text(text, "korven_gpu_power_watts"),
            "# HELP korven_gpu_power_watts Instantaneous GPU power draw in watts per device\n"
            "# TYPE korven_gpu_power_watts gauge\n"
            "korven_gpu_power_watts{index=\"10\",uuid=\"GPU-a\"} 2\n"
            "korven_gpu_power_watts{index=\"2\",uuid=\"GPU-a\"} 3\n"
            "korven_gpu_power_watts{index=\"2\",uuid=\"GPU-b\"} 1\n");
  EXPECT_EQ(family_text(text, "korven_numa_distance"),
            "# HELP korven_numa_distance NUMA distance matrix value from node to target\n"
            "# TYPE korven_numa_distance gauge\n"
            "korven_numa_distance{node=\"0\",to=\"1\"} 20\n"
            "korven_numa_distance{node=\"1\",to=\"0\"} 21\n");
  // Labelled families take their place among the others by name.
  const size_t at = text.find("# HELP korven_gpu_power_watts ");
  // Family order is by name only: degradation_score < gpu_power_watts < memory_available_bytes,
  // whether or not a family has labels.
  EXPECT_LT(text.find("# HELP korven_degradation_score "), at);
  EXPECT_GT(text.find("# HELP korven_memory_available_bytes "), at);
}

TEST(MetricsRegistry, SevenLabelFamilyOrdersLabelsAndSamplesByName) {
  MetricsRegistry r = make_registry();
  // Declared order: gpu_uuid, gpu_index, gi, ci, profile, eng_profile, placement. The first
  // label by name is ci, so ci="10" sorts first although its gi is the larger one.
  r.mig_compute_instance_info.with({"GPU-x", "3", "1", "9", "19", "0", "0:4"}).set(1);
  r.mig_compute_instance_info.with({"GPU-x", "3", "2", "10", "14", "1", "4:2"}).set(0.5);
  // The rendered label order is ci, eng_profile, gi, gpu_index, gpu_uuid, placement, profile;
  // "placement" sorts before "profile" because 'l' < 'r'.
  EXPECT_EQ(family_text(encode(r), "korven_mig_compute_instance_info"),
            "# HELP korven_mig_compute_instance_info MIG Compute instance info (profile/placement "
            "labels, value=1)\n"
            "# TYPE korven_mig_compute_instance_info gauge\n"
            "korven_mig_compute_instance_info{ci=\"10\",eng_profile=\"1\",gi=\"2\",gpu_index=\"3\","
            "gpu_uuid=\"GPU-x\",placement=\"4:2\",profile=\"14\"} 0.5\n"
            "korven_mig_compute_instance_info{ci=\"9\",eng_profile=\"0\",gi=\"1\",gpu_index=\"3\","
            "gpu_uuid=\"GPU-x\",placement=\"0:4\",profile=\"19\"} 1\n");
}

// Values render in the shortest digits that read back as the same double, written out in full
// without an exponent. So 1e21 prints all 22 digits, 2^64 prints as 18446744073709552000, and
// 9007199254740993, which a double cannot hold, prints as its nearest double.
TEST(MetricsRegistry, ValuesRenderInShortestFormWithoutExponent) {
  struct Case {
    double value;
    const char* text;
  } gauges[] = {
      {2.0, "2"},
      {0.25, "0.25"},
      {-1.5, "-1.5"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {18446744073709551616.0, "18446744073709552000"},
      {9007199254740993.0, "9007199254740992"},
      {std::nan(""), "NaN"},
      {HUGE_VAL, "inf"},
      {-HUGE_VAL, "-inf"},
  };
  // A new registry per case, so no earlier value can satisfy the search.
  for (const auto& c : gauges) {
    MetricsRegistry r = make_registry();
    r.node_power_watts.set(c.value);
    EXPECT_NE(encode(r).find(std::string("\nkorven_node_power_watts ") + c.text + "\n"),
              std::string::npos)
        << c.text;
  }

  struct CounterCase {
    uint64_t increment;
    const char* text;
  } counters[] = {
      {2, "2"},
      {9007199254740993ull, "9007199254740992"},  // counts above 2^53 lose their lowest digits
      {std::numeric_limits<uint64_t>::max(), "18446744073709552000"},
  };
  // Integer counters, labelled and unlabelled, go through the same double formatting. The uint64
  // maximum therefore renders exactly as 2^64 does in the gauge cases.
  for (const auto& c : counters) {
    MetricsRegistry r = make_registry();
    r.cpu_interrupts_total.inc_by(c.increment);
    r.disk_read_bytes_total.with({"sda"}).inc_by(c.increment);
    const std::string text = encode(r);
    EXPECT_NE(text.find(std::string("\nkorven_cpu_interrupts_total ") + c.text + "\n"),
              std::string::npos)
        << c.text;
    EXPECT_NE(
        text.find(std::string("\nkorven_disk_read_bytes_total{device=\"sda\"} ") + c.text + "\n"),
        std::string::npos)
        << c.text;
  }
}

TEST(MetricsRegistry, CountersNeverGoBackwards) {
  MetricsRegistry r = make_registry();
  // Adding 5 to max-1 would wrap to 3; instead the counter stops at the maximum, and the later inc
  // leaves it there.
  r.page_in_bytes_total.inc_by(std::numeric_limits<uint64_t>::max() - 1);
  r.page_in_bytes_total.inc_by(5);
  r.page_in_bytes_total.inc();
  EXPECT_EQ(r.page_in_bytes_total.get(), std::numeric_limits<uint64_t>::max());

  // A real-valued counter ignores the negative and NaN increments, so only 0.5 + 0.25 = 0.75 is
  // kept, and the text shows the same 0.75.
  metrics::RealCounter idle = r.cpu_time_seconds_total.with({"idle"});
  idle.inc_by(0.5);
  idle.inc_by(-3);
  idle.inc_by(std::nan(""));
  idle.inc_by(0.25);
  EXPECT_EQ(idle.get(), 0.75);
  EXPECT_NE(encode(r).find("\nkorven_cpu_time_seconds_total{state=\"idle\"} 0.75\n"),
            std::string::npos);
}

TEST(MetricsRegistry, AgentOperationsSetAndCountPerCollector) {
  MetricsRegistry r = make_registry();
  // Scrape duration is a gauge, so the second value replaces the first (0.5, not 0.75). Errors are
  // counted per collector, giving 2.
  r.observe_scrape_duration("cpu", 0.25);
  r.observe_scrape_duration("cpu", 0.5);
  r.inc_error("gpu");
  r.inc_error("gpu");
  const std::string text = encode(r);
  EXPECT_EQ(family_text(text, "korven_agent_scrape_duration_seconds"),
            "# HELP korven_agent_scrape_duration_seconds Duration of the last scrape per "
            "collector\n"
            "# TYPE korven_agent_scrape_duration_seconds gauge\n"
            "korven_agent_scrape_duration_seconds{collector=\"cpu\"} 0.5\n");
  EXPECT_EQ(family_text(text, "korven_agent_errors_total"),
            "# HELP korven_agent_errors_total Total errors encountered by collector\n"
            "# TYPE korven_agent_errors_total counter\n"
            "korven_agent_errors_total{collector=\"gpu\"} 2\n");
}

// Quote, backslash and line feed are escaped, so a value stays on one line. Each invalid UTF-8
// byte, and a truncated sequence like a lone \xc3, becomes the replacement character EF BF BD.
// Valid multibyte text and the empty value pass through unchanged.
TEST(MetricsRegistry, LabelValuesAreEscapedAndSanitizedIntoOneLine) {
  struct Case {
    std::string raw;
    std::string rendered;
  } cases[] = {
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
      {"\"\\\n", "\\\"\\\\\\n"},
      {"eth\xff", "eth\xEF\xBF\xBD"},
      {"ok\xc3", "ok\xEF\xBF\xBD"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    MetricsRegistry r = make_registry();
    r.network_rx_bytes_total.with({c.raw}).inc_by(3);
    EXPECT_EQ(family_text(encode(r), "korven_network_rx_bytes_total"),
              "# HELP korven_network_rx_bytes_total Total bytes received on the network "
              "interface\n"
              "# TYPE korven_network_rx_bytes_total counter\n"
              "korven_network_rx_bytes_total{iface=\"" +
                  c.rendered + "\"} 3\n")
        << c.rendered;
  }

  // Two raw spellings of one sanitized text are one series, not two identical lines.
  MetricsRegistry r = make_registry();
  // All three spellings sanitize to the same text, so they count into one series: 1 + 1 + 1 = 3.
  r.inc_error("bad\xff");
  r.inc_error("bad\xfe");
  r.inc_error("bad\xEF\xBF\xBD");
  EXPECT_EQ(family_text(encode(r), "korven_agent_errors_total"),
            "# HELP korven_agent_errors_total Total errors encountered by collector\n"
            "# TYPE korven_agent_errors_total counter\n"
            "korven_agent_errors_total{collector=\"bad\xEF\xBF\xBD\"} 3\n");
}

// HELP escapes only backslash and line feed; double quotes stay as they are. gather returns the
// help unescaped, as it was given. A bare Registry is used so the render holds only this one
// family.
TEST(MetricsRegistry, HelpTextEscapesBackslashAndLineFeedOnly) {
  metrics::Registry registry;
  auto family = std::make_shared<metrics::detail::ScalarFamily<metrics::detail::GaugeKind>>(
      "test_gauge", "a \\ back\nslash \"quoted\"", registry.changes());
  ASSERT_TRUE(registry.register_family(family).ok());
  auto text = registry.encode();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "# HELP test_gauge a \\\\ back\\nslash \"quoted\"\n"
            "# TYPE test_gauge gauge\n"
            "test_gauge 0\n");
  auto gathered = registry.gather();
  ASSERT_EQ(gathered.size(), 1u);
  EXPECT_EQ(gathered[0].help, "a \\ back\nslash \"quoted\"");
}

TEST(MetricsRegistry, SecondRegistrationIsRefused) {
  MetricsRegistry r = make_registry();
  // Registering the catalogue a second time fails. The error chain carries the outer context
  // first, then the duplicate message.
  auto again = r.register_all();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().chain(),
            (std::vector<std::string>{"registering metric",
                                      "Duplicate metrics collector registration attempted"}));

  const std::string before = encode(r);
  // Each already-registered family is offered again one by one. Every offer is refused, and
  // neither the family count nor the render changes.
  for (const auto& family : r.registry->families()) {
    auto refused = r.registry->register_family(family);
    ASSERT_FALSE(refused.ok()) << family->name();
    EXPECT_EQ(refused.error().message(), "Duplicate metrics collector registration attempted");
  }
  EXPECT_EQ(r.registry->families().size(), 129u);
  EXPECT_EQ(encode(r), before);
}

// Names may use letters, digits, '_' and ':', but must not be empty or start with a digit. Label
// names may not use ':', may not start with "__", and may not be empty or repeated. Help may not
// be empty.
TEST(MetricsRegistry, DescriptorsAreValidated) {
  struct Case {
    const char* name;
    const char* help;
    std::vector<std::string_view> labels;
    bool valid;
  } cases[] = {
      {"korven_ok:sub_1", "help", {"a", "b_2"}, true},
      {"", "help", {}, false},
      {"1abc", "help", {}, false},
      {"a-b", "help", {}, false},
      {"name", "", {}, false},
      {"name", "help", {"__reserved"}, false},
      {"name", "help", {"a:b"}, false},
      {"name", "help", {"uuid", "index", "uuid"}, false},
      {"name", "help", {""}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metrics::validate_descriptor(c.name, c.help, c.labels).ok(), c.valid) << c.name;
  }
}

// Copies of the registry and of a child handle reach the same storage. Writes through either are
// seen by both, so 4 + 1 gives 5, and both registries render identical text.
TEST(MetricsRegistry, CopiesShareEveryValue) {
  MetricsRegistry original = make_registry();
  MetricsRegistry copy = original;
  copy.gpu_temperature_celsius.with({"GPU-a", "0"}).set(61);
  copy.memory_used_bytes.set(1024);
  metrics::Counter faults = original.numa_page_faults_total.with({"0"});
  metrics::Counter same = faults;
  same.inc_by(4);
  faults.inc();
  const std::string text = encode(original);
  EXPECT_NE(text.find("\nkorven_gpu_temperature_celsius{index=\"0\",uuid=\"GPU-a\"} 61\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nkorven_memory_used_bytes 1024\n"), std::string::npos);
  EXPECT_EQ(copy.numa_page_faults_total.with({"0"}).get(), 5u);
  EXPECT_EQ(encode(copy), text);
}

TEST(MetricsRegistry, RemovedSeriesLeaveTheRenderAndStartAgainAtZero) {
  MetricsRegistry r = make_registry();
  for (const char* mount : {"/a", "/b", "/c"}) r.disk_total_bytes.with({mount}).set(1);
  const std::string name = "korven_disk_total_bytes";
  const std::string head =
      "# HELP korven_disk_total_bytes Total disk space for the given mount "
      "point\n# TYPE korven_disk_total_bytes gauge\n";
  // The middle child, then the first, then the last: each leaves the list linked around it.
  EXPECT_TRUE(r.disk_total_bytes.remove({"/b"}));
  EXPECT_FALSE(r.disk_total_bytes.remove({"/b"}));
  EXPECT_EQ(
      family_text(encode(r), name),
      head + "korven_disk_total_bytes{mount=\"/a\"} 1\nkorven_disk_total_bytes{mount=\"/c\"} 1\n");
  // Making /b again gives a new child at 0. The set gives it 2, and it renders between /a and /c
  // by sort order.
  r.disk_total_bytes.with({"/b"}).set(2);
  EXPECT_TRUE(r.disk_total_bytes.remove({"/a"}));
  EXPECT_EQ(
      family_text(encode(r), name),
      head + "korven_disk_total_bytes{mount=\"/b\"} 2\nkorven_disk_total_bytes{mount=\"/c\"} 1\n");
  EXPECT_TRUE(r.disk_total_bytes.remove({"/c"}));
  EXPECT_TRUE(r.disk_total_bytes.remove({"/b"}));
  // A family without children is left out of the render and of gather.
  EXPECT_EQ(family_text(encode(r), name), "");
  for (const auto& family : r.gather()) EXPECT_NE(family.name, name);

  // A handle taken before the removal writes where no render looks; the series comes back
  // at 0. A value stored sanitized is removed by the raw spelling that made it.
  metrics::Counter held = r.network_rx_bytes_total.with({"veth\xff"});
  held.inc_by(5);
  EXPECT_TRUE(r.network_rx_bytes_total.remove({"veth\xff"}));
  held.inc_by(7);
  EXPECT_EQ(family_text(encode(r), "korven_network_rx_bytes_total"), "");
  r.network_rx_bytes_total.with({"veth\xff"}).inc_by(2);
  EXPECT_NE(encode(r).find("\nkorven_network_rx_bytes_total{iface=\"veth\xef\xbf\xbd\"} 2\n"),
            std::string::npos);
  EXPECT_EQ(held.get(), 12u);
  // With no render inside the read domain, the removed children were freed at once rather than
  // held.
  EXPECT_EQ(r.registry->read_domain()->pending(), 0u);  // no render was running
}

// A render reserves what the last one needed, so once many series have come and gone a render
// holds no more than a render of what is left.
TEST(MetricsRegistry, RenderAfterChurnReservesNoMoreThanBefore) {
  MetricsRegistry r = make_registry();
  (void)encode(r);
  const std::string base = encode(r);
  const size_t base_capacity = r.encode().value().capacity();
  for (int k = 0; k < 5000; ++k) r.network_rx_bytes_total.with({"veth" + std::to_string(k)}).inc();
  // Each of the 5000 new lines is about fifty bytes, far more than twenty copies of the base text.
  EXPECT_GT(encode(r).size(), 20 * base.size());
  for (int k = 0; k < 5000; ++k) r.network_rx_bytes_total.remove({"veth" + std::to_string(k)});
  // This render still reserves for the large text before it. Only the next render reserves for the
  // small one, so the capacity is checked there.
  EXPECT_EQ(encode(r), base);
  EXPECT_EQ(r.encode().value().capacity(), base_capacity);
}

// Between two writes every shared encoding is the one render made after the last write. A
// write of any kind, made on another thread, has the next one render again, byte for byte what
// a fresh encode gives, and the render it replaces is no longer held.
TEST(MetricsRegistry, SharedEncodingRendersAgainAfterEveryKindOfWrite) {
  MetricsRegistry r = make_registry();
  r.network_rx_bytes_total.with({"eth0"}).inc_by(5);
  r.cpu_time_seconds_total.with({"user"}).inc_by(1.5);
  r.disk_total_bytes.with({"/"}).set(7);
  const metrics::Registry& registry = *r.registry;
  // Each call returns a pointer to the cached render, or to a new one if a write made the cache
  // stale.
  auto shared = [&] {
    auto text = r.encode_shared();
    EXPECT_TRUE(text.ok());
    return std::move(text).value();
  };
  struct Case {
    const char* write;
    std::function<void()> apply;
  } cases[] = {
      {"gauge", [&] { r.memory_used_bytes.set(4096); }},
      {"counter", [&] { r.cpu_interrupts_total.inc(); }},
      {"labelled counter", [&] { r.network_rx_bytes_total.with({"eth0"}).inc_by(3); }},
      {"real counter", [&] { r.cpu_time_seconds_total.with({"user"}).inc_by(0.25); }},
      {"series added at 0",
       [&] {
         (void)r.gpu_power_watts.with({"GPU-a", "0"});
       }},
      {"series removed", [&] { r.disk_total_bytes.remove({"/"}); }},
      {"family registered",
       [&] {
         // A fatal failure inside this lambda ends only the lambda, not the test.
         ASSERT_TRUE(
             r.registry
                 ->register_family(
                     std::make_shared<metrics::detail::ScalarFamily<metrics::detail::GaugeKind>>(
                         "test_gauge", "help", registry.changes()))
                 .ok());
       }},
  };
  // For each kind of write: with no write in between, a second request returns the same pointer
  // and shared_renders does not move.
  for (const Case& c : cases) {
    std::shared_ptr<const std::string> before = shared();
    const std::string before_text = *before;
    const uint64_t renders = registry.shared_renders();
    EXPECT_EQ(shared(), before) << c.write << ": nothing written, the same render";
    EXPECT_EQ(registry.shared_renders(), renders) << c.write;
    // After the local pointer is dropped, only the cache holds the old render. The weak pointer
    // then shows whether replacing it freed it.
    const std::weak_ptr<const std::string> replaced = before;
    before.reset();

    // The write runs on another thread. The join orders it before the next request, which must
    // then see it.
    std::thread(c.apply).join();
    const std::shared_ptr<const std::string> after = shared();
    // Every case changes the text. Adding a child at 0 adds a line, and registering test_gauge
    // adds three.
    EXPECT_NE(*after, before_text) << c.write;
    EXPECT_EQ(*after, encode(r)) << c.write;
    // Exactly one new render per write, and it equals a plain encode.
    EXPECT_EQ(registry.shared_renders(), renders + 1) << c.write;
    EXPECT_TRUE(replaced.expired()) << c.write;
  }
}

// An object handed to retire is kept only while some reader that entered before the retirement is
// still inside. pending counts the objects still held.
TEST(ReadDomain, RetiredObjectsWaitOnlyForTheReadersThatCouldHoldThem) {
  metrics::ReadDomain domain;
  auto object = [] { return std::make_shared<int>(0); };
  // Guards on the heap, so that each can be let go at a chosen point.
  auto enter = [&] {
    return std::unique_ptr<metrics::ReadDomain::Guard>(
        new metrics::ReadDomain::Guard(domain.enter()));
  };

  auto free_now = object();
  std::weak_ptr<int> free_watch = free_now;
  // No guard exists, so retire frees the object immediately.
  domain.retire(std::move(free_now));
  EXPECT_TRUE(free_watch.expired());  // no reader inside

  auto early = enter();
  auto first = object();
  std::weak_ptr<int> first_watch = first;
  domain.retire(std::move(first));
  // early entered before first was retired, so first must stay.
  domain.release_unreachable();
  EXPECT_FALSE(first_watch.expired());  // `early` may be on it

  // A reader that came after the retirement cannot have reached it, and does not hold it.
  auto late = enter();
  auto second = object();
  std::weak_ptr<int> second_watch = second;
  domain.retire(std::move(second));
  early.reset();
  // first is freed once early leaves, even though late is still inside: late entered after first's
  // retirement. second is held by late.
  domain.release_unreachable();
  EXPECT_TRUE(first_watch.expired());
  EXPECT_FALSE(second_watch.expired());  // retired while `late` was inside
  EXPECT_EQ(domain.pending(), 1u);

  // A guard left on another thread than the one that took it (a coroutine moved on).
  std::thread([&] { late.reset(); }).join();
  domain.release_unreachable();
  EXPECT_TRUE(second_watch.expired());
  EXPECT_EQ(domain.pending(), 0u);
}

TEST(MetricsRegistry, GatherMatchesTheRenderedText) {
  MetricsRegistry r = make_registry();
  korven_test::populate_large_node(r);
  r.network_rx_bytes_total.with({"we\"ird\\\nname\xff"}).inc_by(1);
  r.gpu_pstate.with({"GPU-n", "0"}).set(std::nan(""));
  r.gpu_pstate.with({"GPU-i", "0"}).set(-HUGE_VAL);

  // gather must match the parsed text family by family: name, unescaped help, type name, labels
  // and values, in the same order.
  const auto gathered = r.gather();
  const auto parsed = korven_test::parse_exposition(encode(r));
  ASSERT_FALSE(parsed.error) << *parsed.error;
  ASSERT_EQ(parsed.families.size(), gathered.size());
  size_t samples = 0;
  for (size_t i = 0; i < gathered.size(); ++i) {
    const auto& g = gathered[i];
    const auto& p = parsed.families[i];
    ASSERT_EQ(g.name, p.name);
    EXPECT_EQ(g.help, p.help);
    EXPECT_EQ(metrics::type_name(g.type), p.type);
    ASSERT_EQ(g.samples.size(), p.samples.size()) << g.name;
    for (size_t s = 0; s < g.samples.size(); ++s) {
      EXPECT_EQ(g.samples[s].labels, p.samples[s].labels) << g.name;
      const double a = g.samples[s].value, b = p.samples[s].value;
      // NaN never equals itself, so two NaNs count as a match.
      EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << g.name << " " << a << " " << b;
    }
    samples += g.samples.size();
  }
  // Every family of the catalogue is set by the population.
  EXPECT_EQ(gathered.size(), 129u);
  EXPECT_GT(samples, 2000u);
}

TEST(MetricsRegistry, PopulatedExpositionPassesPromtool) {
  MetricsRegistry r = make_registry();
  korven_test::populate_large_node(r);
  r.network_rx_bytes_total.with({"we\"ird\\\nname\xff"}).inc_by(1);
  r.gpu_pstate.with({"GPU-n", "0"}).set(std::nan(""));
  r.gpu_pstate.with({"GPU-i", "0"}).set(HUGE_VAL);
  r.cpu_interrupts_total.inc_by(std::numeric_limits<uint64_t>::max());

  // The process id in the file name keeps runs going at the same time from writing the same file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("korven_metrics_promtool_" + std::to_string(::getpid()) + ".txt");
  {
    std::ofstream file(path, std::ios::binary);
    file << encode(r);
  }
  // stderr is merged into the pipe, so every message promtool prints is captured and checked
  // below.
  const std::string command = "promtool check metrics < '" + path.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  const int status = ::pclose(pipe);
  std::filesystem::remove(path);
  // A run ended by a signal has no exit code to inspect.
  ASSERT_TRUE(WIFEXITED(status)) << output;
  const int code = WEXITSTATUS(status);
  // 0: clean; 3: lint remarks only. Anything else (1 is a parse error, 127 no promtool) fails.
  ASSERT_TRUE(code == 0 || code == 3) << "exit " << code << "\n" << output;
  // Every remark names a family of the catalogue: the names are fixed, the text is not at fault.
  std::set<std::string> names;
  for (const auto& f : r.registry->families()) names.insert(f->name());
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // Each remark must start with a catalogue family name followed by a space. A line without a
    // space is compared whole.
    EXPECT_EQ(names.count(line.substr(0, line.find(' '))), 1u) << line;
  }
}
