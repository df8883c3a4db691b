// The whole family catalogue pinned row by row: name, kind, label names in writer order and help
// text, read back from the exposition of a registry in which every family has one series.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "metrics/registry.hpp"
#include "support/exposition_parser.hpp"

using agent_core::metrics::MetricsRegistry;
namespace metrics = agent_core::metrics;

namespace {

// The six shapes a family has in the catalogue. The labelled kinds are vectors whose series are
// picked by label values. Gauges of either shape render as "gauge"; the four counter kinds render
// as "counter".
enum class Kind {
  kGauge,
  kLabelledGauge,
  kCounter,
  kLabelledCounter,
  kRealCounter,
  kLabelledRealCounter
};
using enum Kind;

using Values = std::vector<std::string>;

// Adds to one series and names the series' kind.
Kind bump(const metrics::Gauge& g) {
  // Only the presence and labels of the resulting sample are checked later, not the value written.
  g.set(1);
  return kGauge;
}
Kind bump(const metrics::Counter& c) {
  c.inc();
  return kCounter;
}
// Real counters take a fractional step, so this overload is the one that calls `inc_by` rather
// than `inc`.
Kind bump(const metrics::RealCounter& c) {
  c.inc_by(0.5);
  return kRealCounter;
}

// Maps the kind of one child series to the kind of its labelled family. `bump` only returns the
// three scalar kinds, so `default` is reached only for `kRealCounter`.
Kind labelled(Kind kind) {
  switch (kind) {
    case kGauge:
      return kLabelledGauge;
    case kCounter:
      return kLabelledCounter;
    default:
      return kLabelledRealCounter;
  }
}

// Takes one series of the member and names the member's kind; nothing when the member takes a
// different number of label values than the row names.
template <class Scalar>
std::optional<Kind> touch(const Scalar& member, const Values& values) {
  // A scalar member takes no label values. A row listing labels for it yields `nullopt`, which
  // never equals a `Kind`, so the row fails.
  if (!values.empty()) return std::nullopt;
  return bump(member);
}
// Chosen over the scalar overload for vector members, being the more specialised template. `N` is
// the member's label count, fixed at compile time.
template <class K, class Handle, size_t N>
std::optional<Kind> touch(const metrics::detail::VecHandle<K, Handle, N>& member,
                          const Values& values) {
  // Checked before the copy: with more values than `N`, `std::copy` would write past the end of
  // `labels`.
  if (values.size() != N) return std::nullopt;
  std::array<std::string_view, N> labels;
  // The views point into the row's own strings, which outlive this call.
  std::copy(values.begin(), values.end(), labels.begin());
  // `with` yields the child series for these label values. Its kind is a scalar one, lifted by
  // `labelled`.
  return labelled(bump(member.with(labels)));
}

// One family as it must render. `name` includes the `korven_` prefix, `labels` holds the label
// names in the order the writer takes them, and `touch` writes one series of the matching registry
// member.
struct Row {
  std::string name;
  Kind kind;
  std::string help;
  Values labels;
  // Returns the member's actual kind, or `nullopt` when the row's label count does not fit the
  // member.
  std::function<std::optional<Kind>(const MetricsRegistry&, const Values&)> touch;
};

// The member bears the family name without "korven_".
#define ROW(member, kind, help, ...)                                                           \
  Row {                                                                                        \
    "korven_" #member, kind, help, Values{__VA_ARGS__},                                        \
        [](const MetricsRegistry& r, const Values& values) { return touch(r.member, values); } \
  }

// Built once, on first use, as a function-local static. Both loops and the size check therefore
// see the same rows.
const std::vector<Row>& catalogue() {
  // Each `ROW` names a registry member inside its lambda, so a row for a member that
  // `MetricsRegistry` lacks does not compile. The member also gives the expected family name
  // through stringising.
  static const std::vector<Row> rows = {
      ROW(cpu_load_avg_1m, kGauge, "1-minute system load average"),
      ROW(cpu_load_avg_5m, kGauge, "5-minute system load average"),
      ROW(cpu_load_avg_15m, kGauge, "15-minute system load average"),
      ROW(cpu_usage_percent, kLabelledGauge, "CPU usage percentage per logical core", "core"),
      ROW(cpu_time_seconds_total, kLabelledRealCounter, "Cumulative CPU time in seconds by state",
          "state"),
      ROW(cpu_interrupts_total, kCounter, "Total interrupts"),
      ROW(cpu_context_switches_total, kCounter, "Total context switches"),
      ROW(numa_memory_total_bytes, kLabelledGauge, "Total memory for the NUMA node", "node"),
      ROW(numa_memory_free_bytes, kLabelledGauge, "Available memory for the NUMA node", "node"),
      ROW(numa_memory_used_bytes, kLabelledGauge, "Used memory for the NUMA node", "node"),
      ROW(numa_cpu_usage_percent, kLabelledGauge, "CPU usage for cores in the NUMA node", "node"),
      ROW(numa_page_faults_total, kLabelledCounter, "Page faults per NUMA domain", "node"),
      ROW(numa_distance, kLabelledGauge, "NUMA distance matrix value from node to target", "node",
          "to"),
      ROW(memory_total_bytes, kGauge, "Total physical memory in bytes"),
      ROW(memory_used_bytes, kGauge, "Used memory in bytes"),
      ROW(memory_free_bytes, kGauge, "Free memory in bytes"),
      ROW(memory_available_bytes, kGauge, "Available memory in bytes"),
      ROW(memory_buffers_bytes, kGauge, "Memory buffers in bytes"),
      ROW(memory_cached_bytes, kGauge, "Cached memory in bytes"),
      ROW(swap_total_bytes, kGauge, "Total swap in bytes"),
      ROW(swap_used_bytes, kGauge, "Used swap in bytes"),
      ROW(swap_free_bytes, kGauge, "Free swap in bytes"),
      ROW(page_in_bytes_total, kCounter, "Total page-in bytes"),
      ROW(page_out_bytes_total, kCounter, "Total page-out bytes"),
      ROW(disk_total_bytes, kLabelledGauge, "Total disk space for the given mount point", "mount"),
      ROW(disk_used_bytes, kLabelledGauge, "Used disk space for the given mount point", "mount"),
      ROW(disk_free_bytes, kLabelledGauge, "Free disk space for the given mount point", "mount"),
      ROW(disk_read_bytes_total, kLabelledCounter, "Total bytes read per block device", "device"),
      ROW(disk_written_bytes_total, kLabelledCounter, "Total bytes written per block device",
          "device"),
      ROW(disk_read_ops_total, kLabelledCounter, "Total read operations per block device",
          "device"),
      ROW(disk_write_ops_total, kLabelledCounter, "Total write operations per block device",
          "device"),
      ROW(disk_io_time_ms_total, kLabelledCounter, "Total I/O time ms per block device", "device"),
      ROW(disk_degradation_busy, kLabelledGauge,
          "Flag (0/1) when block device is heavily utilized during the scrape window", "device"),
      ROW(disk_io_avg_latency_ms, kLabelledGauge,
          "Average I/O latency (ms/op) during the scrape window", "device"),
      ROW(disk_degradation_latency, kLabelledGauge,
          "Flag (0/1) when disk latency exceeds threshold during the scrape window", "device"),
      ROW(network_rx_bytes_total, kLabelledCounter, "Total bytes received on the network interface",
          "iface"),
      ROW(network_tx_bytes_total, kLabelledCounter,
          "Total bytes transmitted on the network interface", "iface"),
      ROW(network_rx_errors_total, kLabelledCounter,
          "Total receive errors on the network interface", "iface"),
      ROW(network_rx_packets_total, kLabelledCounter,
          "Total packets received on the network interface", "iface"),
      ROW(network_tx_packets_total, kLabelledCounter,
          "Total packets transmitted on the network interface", "iface"),
      ROW(network_rx_dropped_total, kLabelledCounter,
          "Total dropped receive packets on the network interface", "iface"),
      ROW(network_tx_dropped_total, kLabelledCounter,
          "Total dropped transmit packets on the network interface", "iface"),
      ROW(network_degradation_drops, kLabelledGauge,
          "Flag (0/1) when interface sees packet drops during the scrape window", "iface"),
      ROW(network_tcp_retrans_total, kCounter,
          "Total TCP retransmissions (from /proc/net/netstat TCPSegRetrans)"),
      ROW(network_degradation_retrans, kGauge,
          "Flag (0/1) when TCP retransmissions occur during the scrape window"),
      ROW(swap_degradation_spike, kGauge,
          "Flag (0/1) when swap in/out spikes during the scrape window"),
      ROW(degradation_score, kGauge, "Aggregate degradation score (sum of domain flags)"),
      ROW(cpu_package_power_watts, kLabelledGauge, "CPU package (socket) power draw in watts",
          "package"),
      ROW(node_power_watts, kGauge,
          "Whole-node power draw in watts (from BMC/IPMI/PDU/hwmon if available)"),
      ROW(node_energy_joules_total, kCounter, "Total node energy consumption in joules"),
      ROW(gpu_utilization_percent, kLabelledGauge, "GPU utilization percentage per device", "uuid",
          "index"),
      ROW(gpu_memory_total_bytes, kLabelledGauge, "Total GPU memory in bytes per device", "uuid",
          "index"),
      ROW(gpu_memory_used_bytes, kLabelledGauge, "Used GPU memory in bytes per device", "uuid",
          "index"),
      ROW(gpu_temperature_celsius, kLabelledGauge, "GPU temperature in Celsius per device", "uuid",
          "index"),
      ROW(gpu_power_watts, kLabelledGauge, "Instantaneous GPU power draw in watts per device",
          "uuid", "index"),
      ROW(gpu_utilization_percent_compat, kLabelledGauge,
          "GPU utilization percent (legacy single gpu label)", "gpu"),
      ROW(gpu_memory_used_bytes_compat, kLabelledGauge, "Used GPU memory (legacy single gpu label)",
          "gpu"),
      ROW(gpu_temperature_celsius_compat, kLabelledGauge,
          "GPU temperature (legacy single gpu label)", "gpu"),
      ROW(gpu_power_watts_compat, kLabelledGauge, "GPU power (legacy single gpu label)", "gpu"),
      ROW(gpu_power_limit_watts, kLabelledGauge, "GPU power management limit in watts per device",
          "uuid", "index"),
      ROW(gpu_ecc_errors_total, kLabelledCounter, "Total ECC error count per GPU device", "uuid",
          "index", "type"),
      ROW(gpu_ecc_corrected_total, kLabelledCounter, "Corrected ECC errors per GPU by scope",
          "uuid", "index", "scope"),
      ROW(gpu_ecc_uncorrected_total, kLabelledCounter, "Uncorrected ECC errors per GPU by scope",
          "uuid", "index", "scope"),
      ROW(gpu_ecc_mode, kLabelledGauge, "ECC mode enabled=1 disabled=0", "uuid", "index"),
      ROW(gpu_retired_pages_total, kLabelledCounter, "Total retired pages per GPU (all causes)",
          "uuid", "index"),
      ROW(gpu_last_xid_code, kLabelledGauge, "Last XID code seen", "uuid", "index"),
      ROW(gpu_last_event_unix_ms, kLabelledGauge, "Last GPU event timestamp (ms since epoch)",
          "uuid", "index"),
      ROW(gpu_energy_joules_total, kLabelledCounter, "Accumulated GPU energy consumption in joules",
          "uuid", "index"),
      ROW(gpu_xid_errors_total, kLabelledCounter, "Total XID errors per GPU", "uuid", "index"),
      ROW(gpu_pcie_tx_bytes_total, kLabelledCounter, "Total PCIe transmit bytes per GPU", "uuid",
          "index"),
      ROW(gpu_pcie_rx_bytes_total, kLabelledCounter, "Total PCIe receive bytes per GPU", "uuid",
          "index"),
      ROW(gpu_pcie_correctable_errors_total, kLabelledCounter,
          "PCIe correctable errors per GPU (best effort)", "uuid", "index"),
      ROW(gpu_pcie_atomic_requests_total, kLabelledCounter,
          "PCIe atomic requests per GPU (best effort)", "uuid", "index"),
      ROW(gpu_nvlink_errors_total, kLabelledCounter, "NVLink error counters per link", "uuid",
          "index", "link"),
      ROW(gpu_pcie_replay_errors_total, kLabelledCounter, "PCIe replay/correctable errors per GPU",
          "uuid", "index"),
      ROW(gpu_pcie_uncorrectable_errors_total, kLabelledCounter,
          "PCIe uncorrectable errors per GPU", "uuid", "index"),
      ROW(gpu_nvswitch_errors_total, kLabelledCounter,
          "NVSwitch error counters per GPU (best effort)", "uuid", "index"),
      ROW(gpu_degradation_throttle, kLabelledGauge,
          "Flag (0/1) when GPU is thermally or power throttled", "uuid", "index"),
      ROW(gpu_degradation_ecc, kLabelledGauge,
          "Flag (0/1) when GPU reports ECC errors during the scrape window", "uuid", "index"),
      ROW(gpu_fan_speed_percent, kLabelledGauge, "GPU fan speed percentage per device", "uuid",
          "index"),
      ROW(gpu_clock_sm_mhz, kLabelledGauge, "Streaming multiprocessor clock speed in MHz", "uuid",
          "index"),
      ROW(gpu_clock_mem_mhz, kLabelledGauge, "Memory clock speed in MHz", "uuid", "index"),
      ROW(gpu_clock_graphics_mhz, kLabelledGauge, "Graphics clock speed in MHz", "uuid", "index"),
      ROW(gpu_pstate, kLabelledGauge, "Current GPU performance state (P0..P15)", "uuid", "index"),
      ROW(gpu_bar1_used_bytes, kLabelledGauge, "BAR1 used bytes per GPU", "uuid", "index"),
      ROW(gpu_bar1_total_bytes, kLabelledGauge, "BAR1 total bytes per GPU", "uuid", "index"),
      ROW(gpu_encoder_utilization_percent, kLabelledGauge, "Encoder utilization percent per GPU",
          "uuid", "index"),
      ROW(gpu_decoder_utilization_percent, kLabelledGauge, "Decoder utilization percent per GPU",
          "uuid", "index"),
      ROW(gpu_copy_utilization_percent, kLabelledGauge,
          "Copy engine utilization percent per GPU (best effort)", "uuid", "index"),
      ROW(gpu_throttle_reason, kLabelledGauge, "GPU throttle reason flag (1 active, 0 inactive)",
          "uuid", "index", "reason"),
      ROW(gpu_events_total, kLabelledCounter, "GPU event counts (xid, ecc, retire, pstate, clock)",
          "uuid", "index", "event"),
      ROW(cpu_temperature_celsius, kLabelledGauge, "CPU/package temperature in Celsius", "sensor"),
      ROW(gpu_nvlink_rx_bytes_total, kLabelledCounter, "Total NVLink receive bytes (if supported)",
          "uuid", "index", "link"),
      ROW(gpu_nvlink_tx_bytes_total, kLabelledCounter, "Total NVLink transmit bytes (if supported)",
          "uuid", "index", "link"),
      ROW(mig_utilization_percent, kLabelledGauge, "MIG instance utilization percent", "gpu_uuid",
          "gpu_index", "mig"),
      ROW(mig_memory_used_bytes, kLabelledGauge, "Used memory per MIG slice", "gpu_uuid",
          "gpu_index", "mig"),
      ROW(mig_memory_total_bytes, kLabelledGauge, "Total memory per MIG slice", "gpu_uuid",
          "gpu_index", "mig"),
      ROW(mig_sm_count, kLabelledGauge, "SM count assigned to MIG slice", "gpu_uuid", "gpu_index",
          "mig"),
      ROW(mig_energy_joules_total, kLabelledCounter, "Estimated MIG slice energy", "gpu_uuid",
          "gpu_index", "mig"),
      ROW(mig_ecc_corrected_total, kLabelledCounter, "Corrected ECC errors per MIG device",
          "gpu_uuid", "gpu_index", "mig"),
      ROW(mig_ecc_uncorrected_total, kLabelledCounter, "Uncorrected ECC errors per MIG device",
          "gpu_uuid", "gpu_index", "mig"),
      ROW(mig_bar1_total_bytes, kLabelledGauge, "BAR1 total bytes per MIG device", "gpu_uuid",
          "gpu_index", "mig"),
      ROW(mig_bar1_used_bytes, kLabelledGauge, "BAR1 used bytes per MIG device", "gpu_uuid",
          "gpu_index", "mig"),
      ROW(gpu_mig_supported, kLabelledGauge,
          "1 if MIG metrics are supported on this GPU, 0 otherwise", "uuid", "index"),
      ROW(gpu_mig_enabled, kLabelledGauge, "1 if MIG mode is enabled on this GPU, 0 otherwise",
          "uuid", "index"),
      ROW(mig_info, kLabelledGauge, "MIG instance info (profile/placement labels, value=1)",
          "gpu_uuid", "gpu_index", "mig", "profile", "placement"),
      ROW(mig_gpu_instance_info, kLabelledGauge,
          "MIG GPU instance info (profile/placement labels, value=1)", "gpu_uuid", "gpu_index",
          "gi", "profile", "placement"),
      ROW(mig_compute_instance_info, kLabelledGauge,
          "MIG Compute instance info (profile/placement labels, value=1)", "gpu_uuid", "gpu_index",
          "gi", "ci", "profile", "eng_profile", "placement"),
      ROW(pcie_bandwidth_percent, kLabelledGauge, "PCIe bandwidth saturation percentage", "uuid",
          "index"),
      ROW(pcie_link_width, kLabelledGauge, "Current PCIe link width (lanes)", "uuid", "index"),
      ROW(pcie_link_gen, kLabelledGauge, "Current PCIe link generation", "uuid", "index"),
      ROW(nvswitch_errors_total, kLabelledCounter, "NVSwitch error counters", "switch", "port"),
      ROW(fabric_latency_microseconds, kLabelledGauge, "GPU-to-GPU latency (best effort)", "gpu",
          "peer"),
      ROW(cpu_package_energy_joules_total, kLabelledCounter,
          "CPU package energy consumed in joules", "package"),
      ROW(cpu_core_power_watts, kLabelledGauge, "CPU core power draw in watts (if available)",
          "core"),
      ROW(pdu_outlet_power_watts, kLabelledGauge, "PDU outlet power reading in watts", "outlet"),
      ROW(node_power_envelope_exceeded, kGauge,
          "1 if node power envelope is exceeded; otherwise 0"),
      ROW(agent_scrape_duration_seconds, kLabelledGauge,
          "Duration of the last scrape per collector", "collector"),
      ROW(agent_errors_total, kLabelledCounter, "Total errors encountered by collector",
          "collector"),
      ROW(agent_running, kGauge, "Agent running flag"),
      ROW(agent_start_time_seconds, kGauge, "Agent process start time in unix seconds"),
      ROW(agent_build_info, kLabelledGauge, "Agent build information", "version", "commit"),
      ROW(ai_tokens_per_joule, kLabelledGauge, "Instant tokens per joule efficiency", "agent"),
      ROW(ai_tokens_per_watt, kLabelledGauge, "Instant tokens per watt efficiency", "agent"),
      ROW(ai_cost_per_million_tokens_usd, kLabelledGauge,
          "Cost per million tokens based on power usage", "agent"),
      ROW(ai_carbon_grams_per_token, kLabelledGauge, "Estimated carbon per token", "agent"),
      ROW(agent_config_reloads_total, kCounter, "Number of config reloads"),
      ROW(agent_collector_disabled, kLabelledGauge, "Collector disabled flag (1 disabled)",
          "collector"),
      ROW(app_tokens_per_sec, kGauge, "Application token generation rate (tokens/sec)"),
  };
  return rows;
}

#undef ROW

}  // namespace

// Touches every family once, encodes the registry, parses the exposition, and compares each
// family's type, help and labels with its row.
TEST(MetricsCatalogue, EveryFamilyRendersWithItsKindLabelsAndHelp) {
  // `create` returns a result, and on failure its error is rendered into the test message.
  auto created = MetricsRegistry::create();
  ASSERT_TRUE(created.ok()) << created.error().render();
  const MetricsRegistry& r = *created;
  for (const Row& row : catalogue()) {
    // The label values are the label names, so a label list in another order shows as a
    // mismatch between a name and its value.
    EXPECT_EQ(row.touch(r, row.labels), row.kind) << row.name;
  }
  auto text = r.encode();
  ASSERT_TRUE(text.ok());
  // `parse_exposition` reports a parse problem through its optional `error`, and the test stops
  // there since the families would be incomplete.
  const auto parsed = korven_test::parse_exposition(*text);
  ASSERT_FALSE(parsed.error) << *parsed.error;

  // Indexes the parsed families by name for lookup from each row. `emplace` keeps the first family
  // when a name repeats.
  std::map<std::string, const korven_test::ParsedFamily*> rendered;
  for (const auto& family : parsed.families) rendered.emplace(family.name, &family);
  // The per-row loop only finds missing families. This count also catches families rendered
  // without a row.
  EXPECT_EQ(rendered.size(), catalogue().size());
  for (const Row& row : catalogue()) {
    auto found = rendered.find(row.name);
    // The loop goes on past a missing family, so one run reports every missing one.
    if (found == rendered.end()) {
      ADD_FAILURE() << row.name << " is not rendered";
      continue;
    }
    const korven_test::ParsedFamily& family = *found->second;
    // The type depends only on gauge versus counter, not on labels or on integer versus real.
    const bool gauge = row.kind == kGauge || row.kind == kLabelledGauge;
    EXPECT_EQ(family.type, gauge ? "gauge" : "counter") << row.name;
    EXPECT_EQ(family.help, row.help) << row.name;
    std::vector<std::pair<std::string, std::string>> labels;
    // The expected value of each label is its own name, as written by the touch at the top of the
    // test.
    for (const std::string& label : row.labels) labels.emplace_back(label, label);
    // Sorted, so the sample's labels are compared in name order. Whether the row's label order is
    // right shows instead through the name-value pairing.
    std::sort(labels.begin(), labels.end());
    // Each family got exactly one series. `ASSERT` stops before `samples[0]` would be read from an
    // empty list.
    ASSERT_EQ(family.samples.size(), 1u) << row.name;
    EXPECT_EQ(family.samples[0].labels, labels) << row.name;
  }
}
