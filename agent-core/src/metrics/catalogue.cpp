// The catalogue of exported families: name, help text and label names of each, in the order of
// the registry's members. Rendering sorts by name, so this order has no visible effect.
#include <optional>

#include "metrics/registry.hpp"

namespace agent_core::metrics {

namespace {

using detail::CounterKind;
using detail::GaugeKind;
using detail::LabelledFamily;
using detail::RealCounterKind;
using detail::ScalarFamily;

// Builds each family and its handle; the first refused descriptor stops the rest.
class Builder {
 public:
  // Every family built shares the registry's ChangeCount; only labelled families also receive the
  // ReadDomain.
  Builder(std::shared_ptr<ReadDomain> domain, std::shared_ptr<ChangeCount> changes)
      : domain_(std::move(domain)), changes_(std::move(changes)) {}

  // One entry per accepted descriptor, in the order of the add calls; create publishes it only
  // when no descriptor was refused.
  std::vector<std::shared_ptr<const Family>> families;
  // The first refused descriptor's error; once set, it stays, and every later add leaves its
  // member as it was.
  std::optional<Error> error;

  // Scalar handles get a pointer to the family's single cell rather than the family itself, so a
  // write goes straight to that cell.
  void add(Gauge& member, std::string_view name, std::string_view help) {
    if (auto f = scalar<GaugeKind>(name, help)) member = Gauge(cell(f));
  }
  void add(Counter& member, std::string_view name, std::string_view help) {
    if (auto f = scalar<CounterKind>(name, help)) member = Counter(cell(f));
  }
  // N comes from the member's type: a braced argument is not deduced from, so the labels just
  // initialize an array of that length.
  template <size_t N>
  void add(GaugeVec<N>& member, std::string_view name, std::string_view help,
           const std::array<std::string_view, N>& labels) {
    if (auto f = labelled<GaugeKind>(name, help, labels)) member = GaugeVec<N>(f);
  }
  template <size_t N>
  void add(CounterVec<N>& member, std::string_view name, std::string_view help,
           const std::array<std::string_view, N>& labels) {
    if (auto f = labelled<CounterKind>(name, help, labels)) member = CounterVec<N>(f);
  }
  template <size_t N>
  void add(RealCounterVec<N>& member, std::string_view name, std::string_view help,
           const std::array<std::string_view, N>& labels) {
    // Real counters are built only in labelled form; Builder has no scalar add for them.
    if (auto f = labelled<RealCounterKind>(name, help, labels)) {
      member = RealCounterVec<N>(f);
    }
  }

 private:
  // Validation runs only while no earlier descriptor has failed, so the stored error is always the
  // first failure in catalogue order.
  bool accept(std::string_view name, std::string_view help,
              std::span<const std::string_view> labels) {
    if (error) return false;
    auto valid = validate_descriptor(name, help, labels);
    if (!valid.ok()) {
      error = valid.error();
      return false;
    }
    return true;
  }

  // A scalar family is checked with an empty label list and gets the change count but not the read
  // domain.
  template <class Kind>
  std::shared_ptr<ScalarFamily<Kind>> scalar(std::string_view name, std::string_view help) {
    if (!accept(name, help, {})) return nullptr;
    // Name and help are copied into owned strings, since the views passed in refer only to the
    // caller's literals.
    auto f = std::make_shared<ScalarFamily<Kind>>(std::string(name), std::string(help), changes_);
    families.push_back(f);
    return f;
  }

  // Labelled families also receive the label array and the read domain, alongside the shared
  // change count.
  template <class Kind, size_t N>
  std::shared_ptr<LabelledFamily<Kind, N>> labelled(std::string_view name, std::string_view help,
                                                    const std::array<std::string_view, N>& labels) {
    if (!accept(name, help, labels)) return nullptr;
    auto f = std::make_shared<LabelledFamily<Kind, N>>(std::string(name), std::string(help), labels,
                                                       domain_, changes_);
    families.push_back(f);
    return f;
  }

  // The aliasing shared_ptr constructor shares ownership of the family but points at its cell, so
  // a Gauge or Counter keeps the whole family alive while writing to the cell alone.
  template <class Kind>
  static std::shared_ptr<detail::Cell<typename Kind::Value>> cell(
      const std::shared_ptr<ScalarFamily<Kind>>& f) {
    return std::shared_ptr<detail::Cell<typename Kind::Value>>(f, &f->cell());
  }

  // Held only to hand to each family built; the registry owns the originals.
  std::shared_ptr<ReadDomain> domain_;
  std::shared_ptr<ChangeCount> changes_;
};

}  // namespace

// The member name is the family name without its prefix, so the macro spells each name once.
#define KORVEN_FAMILY(member, help, ...) \
  b.add(r.member, "korven_" #member, help __VA_OPT__(, {__VA_ARGS__}))

// Builds every family in catalogue order; only when all descriptors are accepted does it publish
// the list and register it. Otherwise the partly filled r is dropped and the first error is
// returned.
Result<MetricsRegistry> MetricsRegistry::create() {
  MetricsRegistry r;
  // The registry comes first because the builder takes its read domain and change count.
  r.registry = std::make_shared<Registry>();
  // The macro below relies on the names r and b being in scope here.
  Builder b(r.registry->read_domain(), r.registry->changes());

  // Expands to b.add(r.cpu_load_avg_1m, "korven_cpu_load_avg_1m", "1-minute system load average"):
  // with no labels, __VA_OPT__ adds nothing, and the member's type picks a three-argument scalar
  // overload.
  KORVEN_FAMILY(cpu_load_avg_1m, "1-minute system load average");
  KORVEN_FAMILY(cpu_load_avg_5m, "5-minute system load average");
  KORVEN_FAMILY(cpu_load_avg_15m, "15-minute system load average");
  // With one label the expansion ends in {"core"}, so the member's type picks a labelled overload
  // with N = 1 and the array holds that one name.
  KORVEN_FAMILY(cpu_usage_percent, "CPU usage percentage per logical core", "core");
  KORVEN_FAMILY(cpu_time_seconds_total, "Cumulative CPU time in seconds by state", "state");
  KORVEN_FAMILY(cpu_interrupts_total, "Total interrupts");
  KORVEN_FAMILY(cpu_context_switches_total, "Total context switches");
  KORVEN_FAMILY(numa_memory_total_bytes, "Total memory for the NUMA node", "node");
  KORVEN_FAMILY(numa_memory_free_bytes, "Available memory for the NUMA node", "node");
  KORVEN_FAMILY(numa_memory_used_bytes, "Used memory for the NUMA node", "node");
  KORVEN_FAMILY(numa_cpu_usage_percent, "CPU usage for cores in the NUMA node", "node");
  KORVEN_FAMILY(numa_page_faults_total, "Page faults per NUMA domain", "node");
  // Two labels, node then to, handed to the family in that order.
  KORVEN_FAMILY(numa_distance, "NUMA distance matrix value from node to target", "node", "to");
  KORVEN_FAMILY(memory_total_bytes, "Total physical memory in bytes");
  KORVEN_FAMILY(memory_used_bytes, "Used memory in bytes");
  KORVEN_FAMILY(memory_free_bytes, "Free memory in bytes");
  KORVEN_FAMILY(memory_available_bytes, "Available memory in bytes");
  KORVEN_FAMILY(memory_buffers_bytes, "Memory buffers in bytes");
  KORVEN_FAMILY(memory_cached_bytes, "Cached memory in bytes");
  KORVEN_FAMILY(swap_total_bytes, "Total swap in bytes");
  KORVEN_FAMILY(swap_used_bytes, "Used swap in bytes");
  KORVEN_FAMILY(swap_free_bytes, "Free swap in bytes");
  KORVEN_FAMILY(page_in_bytes_total, "Total page-in bytes");
  KORVEN_FAMILY(page_out_bytes_total, "Total page-out bytes");
  KORVEN_FAMILY(disk_total_bytes, "Total disk space for the given mount point", "mount");
  KORVEN_FAMILY(disk_used_bytes, "Used disk space for the given mount point", "mount");
  KORVEN_FAMILY(disk_free_bytes, "Free disk space for the given mount point", "mount");
  KORVEN_FAMILY(disk_read_bytes_total, "Total bytes read per block device", "device");
  KORVEN_FAMILY(disk_written_bytes_total, "Total bytes written per block device", "device");
  KORVEN_FAMILY(disk_read_ops_total, "Total read operations per block device", "device");
  KORVEN_FAMILY(disk_write_ops_total, "Total write operations per block device", "device");
  KORVEN_FAMILY(disk_io_time_ms_total, "Total I/O time ms per block device", "device");
  // A help text spread over several source lines is still one literal, checked by
  // validate_descriptor like any other.
  KORVEN_FAMILY(disk_degradation_busy,
                "Flag (0/1) when block device is heavily utilized during the scrape window",
                "device");
  KORVEN_FAMILY(disk_io_avg_latency_ms, "Average I/O latency (ms/op) during the scrape window",
                "device");
  KORVEN_FAMILY(disk_degradation_latency,
                "Flag (0/1) when disk latency exceeds threshold during the scrape window",
                "device");
  KORVEN_FAMILY(network_rx_bytes_total, "Total bytes received on the network interface", "iface");
  KORVEN_FAMILY(network_tx_bytes_total, "Total bytes transmitted on the network interface",
                "iface");
  KORVEN_FAMILY(network_rx_errors_total, "Total receive errors on the network interface", "iface");
  KORVEN_FAMILY(network_rx_packets_total, "Total packets received on the network interface",
                "iface");
  KORVEN_FAMILY(network_tx_packets_total, "Total packets transmitted on the network interface",
                "iface");
  KORVEN_FAMILY(network_rx_dropped_total, "Total dropped receive packets on the network interface",
                "iface");
  KORVEN_FAMILY(network_tx_dropped_total, "Total dropped transmit packets on the network interface",
                "iface");
  KORVEN_FAMILY(network_degradation_drops,
                "Flag (0/1) when interface sees packet drops during the scrape window", "iface");
  KORVEN_FAMILY(network_tcp_retrans_total,
                "Total TCP retransmissions (from /proc/net/netstat TCPSegRetrans)");
  KORVEN_FAMILY(network_degradation_retrans,
                "Flag (0/1) when TCP retransmissions occur during the scrape window");
  KORVEN_FAMILY(swap_degradation_spike,
                "Flag (0/1) when swap in/out spikes during the scrape window");
  // A scalar family like the others without labels; how its value is computed is up to whoever
  // sets it.
  KORVEN_FAMILY(degradation_score, "Aggregate degradation score (sum of domain flags)");
  KORVEN_FAMILY(cpu_package_power_watts, "CPU package (socket) power draw in watts", "package");
  KORVEN_FAMILY(node_power_watts,
                "Whole-node power draw in watts (from BMC/IPMI/PDU/hwmon if available)");
  KORVEN_FAMILY(node_energy_joules_total, "Total node energy consumption in joules");
  KORVEN_FAMILY(gpu_utilization_percent, "GPU utilization percentage per device", "uuid", "index");
  KORVEN_FAMILY(gpu_memory_total_bytes, "Total GPU memory in bytes per device", "uuid", "index");
  KORVEN_FAMILY(gpu_memory_used_bytes, "Used GPU memory in bytes per device", "uuid", "index");
  KORVEN_FAMILY(gpu_temperature_celsius, "GPU temperature in Celsius per device", "uuid", "index");
  KORVEN_FAMILY(gpu_power_watts, "Instantaneous GPU power draw in watts per device", "uuid",
                "index");
  // Each _compat family is a family of its own, separate from its uuid/index counterpart, with its
  // own name and a single gpu label.
  KORVEN_FAMILY(gpu_utilization_percent_compat, "GPU utilization percent (legacy single gpu label)",
                "gpu");
  KORVEN_FAMILY(gpu_memory_used_bytes_compat, "Used GPU memory (legacy single gpu label)", "gpu");
  KORVEN_FAMILY(gpu_temperature_celsius_compat, "GPU temperature (legacy single gpu label)", "gpu");
  KORVEN_FAMILY(gpu_power_watts_compat, "GPU power (legacy single gpu label)", "gpu");
  KORVEN_FAMILY(gpu_power_limit_watts, "GPU power management limit in watts per device", "uuid",
                "index");
  // Three labels, uuid, index and type, so this member's type must take N = 3.
  KORVEN_FAMILY(gpu_ecc_errors_total, "Total ECC error count per GPU device", "uuid", "index",
                "type");
  KORVEN_FAMILY(gpu_ecc_corrected_total, "Corrected ECC errors per GPU by scope", "uuid", "index",
                "scope");
  KORVEN_FAMILY(gpu_ecc_uncorrected_total, "Uncorrected ECC errors per GPU by scope", "uuid",
                "index", "scope");
  KORVEN_FAMILY(gpu_ecc_mode, "ECC mode enabled=1 disabled=0", "uuid", "index");
  KORVEN_FAMILY(gpu_retired_pages_total, "Total retired pages per GPU (all causes)", "uuid",
                "index");
  KORVEN_FAMILY(gpu_last_xid_code, "Last XID code seen", "uuid", "index");
  KORVEN_FAMILY(gpu_last_event_unix_ms, "Last GPU event timestamp (ms since epoch)", "uuid",
                "index");
  KORVEN_FAMILY(gpu_energy_joules_total, "Accumulated GPU energy consumption in joules", "uuid",
                "index");
  KORVEN_FAMILY(gpu_xid_errors_total, "Total XID errors per GPU", "uuid", "index");
  KORVEN_FAMILY(gpu_pcie_tx_bytes_total, "Total PCIe transmit bytes per GPU", "uuid", "index");
  KORVEN_FAMILY(gpu_pcie_rx_bytes_total, "Total PCIe receive bytes per GPU", "uuid", "index");
  KORVEN_FAMILY(gpu_pcie_correctable_errors_total, "PCIe correctable errors per GPU (best effort)",
                "uuid", "index");
  KORVEN_FAMILY(gpu_pcie_atomic_requests_total, "PCIe atomic requests per GPU (best effort)",
                "uuid", "index");
  // The link label adds a third dimension, so each link of each device is a separate series.
  KORVEN_FAMILY(gpu_nvlink_errors_total, "NVLink error counters per link", "uuid", "index", "link");
  KORVEN_FAMILY(gpu_pcie_replay_errors_total, "PCIe replay/correctable errors per GPU", "uuid",
                "index");
  KORVEN_FAMILY(gpu_pcie_uncorrectable_errors_total, "PCIe uncorrectable errors per GPU", "uuid",
                "index");
  KORVEN_FAMILY(gpu_nvswitch_errors_total, "NVSwitch error counters per GPU (best effort)", "uuid",
                "index");
  KORVEN_FAMILY(gpu_degradation_throttle, "Flag (0/1) when GPU is thermally or power throttled",
                "uuid", "index");
  KORVEN_FAMILY(gpu_degradation_ecc,
                "Flag (0/1) when GPU reports ECC errors during the scrape window", "uuid", "index");
  KORVEN_FAMILY(gpu_fan_speed_percent, "GPU fan speed percentage per device", "uuid", "index");
  KORVEN_FAMILY(gpu_clock_sm_mhz, "Streaming multiprocessor clock speed in MHz", "uuid", "index");
  KORVEN_FAMILY(gpu_clock_mem_mhz, "Memory clock speed in MHz", "uuid", "index");
  KORVEN_FAMILY(gpu_clock_graphics_mhz, "Graphics clock speed in MHz", "uuid", "index");
  KORVEN_FAMILY(gpu_pstate, "Current GPU performance state (P0..P15)", "uuid", "index");
  KORVEN_FAMILY(gpu_bar1_used_bytes, "BAR1 used bytes per GPU", "uuid", "index");
  KORVEN_FAMILY(gpu_bar1_total_bytes, "BAR1 total bytes per GPU", "uuid", "index");
  KORVEN_FAMILY(gpu_encoder_utilization_percent, "Encoder utilization percent per GPU", "uuid",
                "index");
  KORVEN_FAMILY(gpu_decoder_utilization_percent, "Decoder utilization percent per GPU", "uuid",
                "index");
  KORVEN_FAMILY(gpu_copy_utilization_percent,
                "Copy engine utilization percent per GPU (best effort)", "uuid", "index");
  KORVEN_FAMILY(gpu_throttle_reason, "GPU throttle reason flag (1 active, 0 inactive)", "uuid",
                "index", "reason");
  KORVEN_FAMILY(gpu_events_total, "GPU event counts (xid, ecc, retire, pstate, clock)", "uuid",
                "index", "event");
  KORVEN_FAMILY(cpu_temperature_celsius, "CPU/package temperature in Celsius", "sensor");
  KORVEN_FAMILY(gpu_nvlink_rx_bytes_total, "Total NVLink receive bytes (if supported)", "uuid",
                "index", "link");
  KORVEN_FAMILY(gpu_nvlink_tx_bytes_total, "Total NVLink transmit bytes (if supported)", "uuid",
                "index", "link");
  // MIG families label their device with gpu_uuid and gpu_index; label names are taken as written,
  // so these differ from the uuid and index labels of the GPU families.
  KORVEN_FAMILY(mig_utilization_percent, "MIG instance utilization percent", "gpu_uuid",
                "gpu_index", "mig");
  KORVEN_FAMILY(mig_memory_used_bytes, "Used memory per MIG slice", "gpu_uuid", "gpu_index", "mig");
  KORVEN_FAMILY(mig_memory_total_bytes, "Total memory per MIG slice", "gpu_uuid", "gpu_index",
                "mig");
  KORVEN_FAMILY(mig_sm_count, "SM count assigned to MIG slice", "gpu_uuid", "gpu_index", "mig");
  KORVEN_FAMILY(mig_energy_joules_total, "Estimated MIG slice energy", "gpu_uuid", "gpu_index",
                "mig");
  KORVEN_FAMILY(mig_ecc_corrected_total, "Corrected ECC errors per MIG device", "gpu_uuid",
                "gpu_index", "mig");
  KORVEN_FAMILY(mig_ecc_uncorrected_total, "Uncorrected ECC errors per MIG device", "gpu_uuid",
                "gpu_index", "mig");
  KORVEN_FAMILY(mig_bar1_total_bytes, "BAR1 total bytes per MIG device", "gpu_uuid", "gpu_index",
                "mig");
  KORVEN_FAMILY(mig_bar1_used_bytes, "BAR1 used bytes per MIG device", "gpu_uuid", "gpu_index",
                "mig");
  KORVEN_FAMILY(gpu_mig_supported, "1 if MIG metrics are supported on this GPU, 0 otherwise",
                "uuid", "index");
  KORVEN_FAMILY(gpu_mig_enabled, "1 if MIG mode is enabled on this GPU, 0 otherwise", "uuid",
                "index");
  // Info families carry their details as labels; this one has five, and its help text gives the
  // value as 1.
  KORVEN_FAMILY(mig_info, "MIG instance info (profile/placement labels, value=1)", "gpu_uuid",
                "gpu_index", "mig", "profile", "placement");
  KORVEN_FAMILY(mig_gpu_instance_info, "MIG GPU instance info (profile/placement labels, value=1)",
                "gpu_uuid", "gpu_index", "gi", "profile", "placement");
  // With seven labels, the most in the catalogue, this member's labelled overload is instantiated
  // with N = 7.
  KORVEN_FAMILY(mig_compute_instance_info,
                "MIG Compute instance info (profile/placement labels, value=1)", "gpu_uuid",
                "gpu_index", "gi", "ci", "profile", "eng_profile", "placement");
  KORVEN_FAMILY(pcie_bandwidth_percent, "PCIe bandwidth saturation percentage", "uuid", "index");
  KORVEN_FAMILY(pcie_link_width, "Current PCIe link width (lanes)", "uuid", "index");
  KORVEN_FAMILY(pcie_link_gen, "Current PCIe link generation", "uuid", "index");
  // Distinct from korven_gpu_nvswitch_errors_total: a separate name, labelled by switch and port
  // rather than by device.
  KORVEN_FAMILY(nvswitch_errors_total, "NVSwitch error counters", "switch", "port");
  KORVEN_FAMILY(fabric_latency_microseconds, "GPU-to-GPU latency (best effort)", "gpu", "peer");
  KORVEN_FAMILY(cpu_package_energy_joules_total, "CPU package energy consumed in joules",
                "package");
  KORVEN_FAMILY(cpu_core_power_watts, "CPU core power draw in watts (if available)", "core");
  KORVEN_FAMILY(pdu_outlet_power_watts, "PDU outlet power reading in watts", "outlet");
  KORVEN_FAMILY(node_power_envelope_exceeded, "1 if node power envelope is exceeded; otherwise 0");
  // Agent self-metrics keyed by collector; the families are built the same way as the host ones.
  KORVEN_FAMILY(agent_scrape_duration_seconds, "Duration of the last scrape per collector",
                "collector");
  KORVEN_FAMILY(agent_errors_total, "Total errors encountered by collector", "collector");
  KORVEN_FAMILY(agent_running, "Agent running flag");
  KORVEN_FAMILY(agent_start_time_seconds, "Agent process start time in unix seconds");
  // Build details go in the version and commit labels rather than in the value.
  KORVEN_FAMILY(agent_build_info, "Agent build information", "version", "commit");
  KORVEN_FAMILY(ai_tokens_per_joule, "Instant tokens per joule efficiency", "agent");
  KORVEN_FAMILY(ai_tokens_per_watt, "Instant tokens per watt efficiency", "agent");
  KORVEN_FAMILY(ai_cost_per_million_tokens_usd, "Cost per million tokens based on power usage",
                "agent");
  KORVEN_FAMILY(ai_carbon_grams_per_token, "Estimated carbon per token", "agent");
  KORVEN_FAMILY(agent_config_reloads_total, "Number of config reloads");
  KORVEN_FAMILY(agent_collector_disabled, "Collector disabled flag (1 disabled)", "collector");
  // The last descriptor; if any earlier one was refused, this add and every other add after the
  // failure do nothing.
  KORVEN_FAMILY(app_tokens_per_sec, "Application token generation rate (tokens/sec)");

  // Checked once, after all adds: since Builder stops at the first refusal, this is that error,
  // and r with its partly set members is discarded.
  if (b.error) return *b.error;
  // The list is published only after every add succeeded, and it cannot be changed through this
  // const pointer afterward.
  r.families_ =
      std::make_shared<const std::vector<std::shared_ptr<const Family>>>(std::move(b.families));
  // Registration comes last, after families_ is set; any error it returns is passed on unchanged.
  auto registered = r.register_all();
  if (!registered.ok()) return std::move(registered).error();
  return r;
}

#undef KORVEN_FAMILY

}  // namespace agent_core::metrics
