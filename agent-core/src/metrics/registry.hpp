#pragma once
// The agent's registry: one typed handle per exported metric family, plus the registry that
// renders them. Copies share every family and value (each member is a shared handle).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "metrics/exposition.hpp"
#include "metrics/family.hpp"
#include "metrics/handles.hpp"

namespace agent_core::metrics {

class MetricsRegistry {
 public:
  // Creates and registers every family once. Fails with the context "registering metric" when
  // the registry refuses a family. Sets no value: unlabelled families read 0, labelled ones
  // have no child.
  static Result<MetricsRegistry> create();

  // Registers every family of this record with `registry`, in declaration order, stopping at
  // the first refusal ("registering metric" over the refusal). create() has already done it
  // once, so a further call is refused.
  Result<void> register_all() const;

  // The text exposition (format 0.0.4) of every family with at least one sample.
  Result<std::string> encode() const;
  // The same text, shared by every call between two writes (metrics::Registry::encode_shared).
  Result<std::shared_ptr<const std::string>> encode_shared() const;
  // Families with at least one sample, in name order, for the store's sampling.
  std::vector<GatheredFamily> gather() const;

  // Frees the removed series that no render can still be reading; never waits. The collection
  // calls it on every tick, so that what a render held back goes soon.
  void release_removed() const;

  // Adds 1 to agent_errors_total{collector}.
  void inc_error(std::string_view collector) const;
  // Sets agent_scrape_duration_seconds{collector} to the seconds given.
  void observe_scrape_duration(std::string_view collector, double seconds) const;

  std::shared_ptr<Registry> registry;

  // One member per family, named as the family without "korven_". Labelled families take their
  // values in the order noted beside them.
  Gauge cpu_load_avg_1m;
  Gauge cpu_load_avg_5m;
  Gauge cpu_load_avg_15m;
  GaugeVec<1> cpu_usage_percent;             // core
  RealCounterVec<1> cpu_time_seconds_total;  // state
  Counter cpu_interrupts_total;
  Counter cpu_context_switches_total;
  GaugeVec<1> numa_memory_total_bytes;   // node
  GaugeVec<1> numa_memory_free_bytes;    // node
  GaugeVec<1> numa_memory_used_bytes;    // node
  GaugeVec<1> numa_cpu_usage_percent;    // node
  CounterVec<1> numa_page_faults_total;  // node
  GaugeVec<2> numa_distance;             // node, to
  Gauge memory_total_bytes;
  Gauge memory_used_bytes;
  Gauge memory_free_bytes;
  Gauge memory_available_bytes;
  Gauge memory_buffers_bytes;
  Gauge memory_cached_bytes;
  Gauge swap_total_bytes;
  Gauge swap_used_bytes;
  Gauge swap_free_bytes;
  Counter page_in_bytes_total;
  Counter page_out_bytes_total;
  GaugeVec<1> disk_total_bytes;            // mount
  GaugeVec<1> disk_used_bytes;             // mount
  GaugeVec<1> disk_free_bytes;             // mount
  CounterVec<1> disk_read_bytes_total;     // device
  CounterVec<1> disk_written_bytes_total;  // device
  CounterVec<1> disk_read_ops_total;       // device
  CounterVec<1> disk_write_ops_total;      // device
  CounterVec<1> disk_io_time_ms_total;     // device
  GaugeVec<1> disk_degradation_busy;       // device
  GaugeVec<1> disk_io_avg_latency_ms;      // device
  GaugeVec<1> disk_degradation_latency;    // device
  CounterVec<1> network_rx_bytes_total;    // iface
  CounterVec<1> network_tx_bytes_total;    // iface
  CounterVec<1> network_rx_errors_total;   // iface
  CounterVec<1> network_rx_packets_total;  // iface
  CounterVec<1> network_tx_packets_total;  // iface
  CounterVec<1> network_rx_dropped_total;  // iface
  CounterVec<1> network_tx_dropped_total;  // iface
  GaugeVec<1> network_degradation_drops;   // iface
  Counter network_tcp_retrans_total;
  Gauge network_degradation_retrans;
  Gauge swap_degradation_spike;
  Gauge degradation_score;
  GaugeVec<1> cpu_package_power_watts;  // package
  Gauge node_power_watts;
  Counter node_energy_joules_total;
  GaugeVec<2> gpu_utilization_percent;                // uuid, index
  GaugeVec<2> gpu_memory_total_bytes;                 // uuid, index
  GaugeVec<2> gpu_memory_used_bytes;                  // uuid, index
  GaugeVec<2> gpu_temperature_celsius;                // uuid, index
  GaugeVec<2> gpu_power_watts;                        // uuid, index
  GaugeVec<1> gpu_utilization_percent_compat;         // gpu
  GaugeVec<1> gpu_memory_used_bytes_compat;           // gpu
  GaugeVec<1> gpu_temperature_celsius_compat;         // gpu
  GaugeVec<1> gpu_power_watts_compat;                 // gpu
  GaugeVec<2> gpu_power_limit_watts;                  // uuid, index
  CounterVec<3> gpu_ecc_errors_total;                 // uuid, index, type
  CounterVec<3> gpu_ecc_corrected_total;              // uuid, index, scope
  CounterVec<3> gpu_ecc_uncorrected_total;            // uuid, index, scope
  GaugeVec<2> gpu_ecc_mode;                           // uuid, index
  CounterVec<2> gpu_retired_pages_total;              // uuid, index
  GaugeVec<2> gpu_last_xid_code;                      // uuid, index
  GaugeVec<2> gpu_last_event_unix_ms;                 // uuid, index
  CounterVec<2> gpu_energy_joules_total;              // uuid, index
  CounterVec<2> gpu_xid_errors_total;                 // uuid, index
  CounterVec<2> gpu_pcie_tx_bytes_total;              // uuid, index
  CounterVec<2> gpu_pcie_rx_bytes_total;              // uuid, index
  CounterVec<2> gpu_pcie_correctable_errors_total;    // uuid, index
  CounterVec<2> gpu_pcie_atomic_requests_total;       // uuid, index
  CounterVec<3> gpu_nvlink_errors_total;              // uuid, index, link
  CounterVec<2> gpu_pcie_replay_errors_total;         // uuid, index
  CounterVec<2> gpu_pcie_uncorrectable_errors_total;  // uuid, index
  CounterVec<2> gpu_nvswitch_errors_total;            // uuid, index
  GaugeVec<2> gpu_degradation_throttle;               // uuid, index
  GaugeVec<2> gpu_degradation_ecc;                    // uuid, index
  GaugeVec<2> gpu_fan_speed_percent;                  // uuid, index
  GaugeVec<2> gpu_clock_sm_mhz;                       // uuid, index
  GaugeVec<2> gpu_clock_mem_mhz;                      // uuid, index
  GaugeVec<2> gpu_clock_graphics_mhz;                 // uuid, index
  GaugeVec<2> gpu_pstate;                             // uuid, index
  GaugeVec<2> gpu_bar1_used_bytes;                    // uuid, index
  GaugeVec<2> gpu_bar1_total_bytes;                   // uuid, index
  GaugeVec<2> gpu_encoder_utilization_percent;        // uuid, index
  GaugeVec<2> gpu_decoder_utilization_percent;        // uuid, index
  GaugeVec<2> gpu_copy_utilization_percent;           // uuid, index
  GaugeVec<3> gpu_throttle_reason;                    // uuid, index, reason
  CounterVec<3> gpu_events_total;                     // uuid, index, event
  GaugeVec<1> cpu_temperature_celsius;                // sensor
  CounterVec<3> gpu_nvlink_rx_bytes_total;            // uuid, index, link
  CounterVec<3> gpu_nvlink_tx_bytes_total;            // uuid, index, link
  GaugeVec<3> mig_utilization_percent;                // gpu_uuid, gpu_index, mig
  GaugeVec<3> mig_memory_used_bytes;                  // gpu_uuid, gpu_index, mig
  GaugeVec<3> mig_memory_total_bytes;                 // gpu_uuid, gpu_index, mig
  GaugeVec<3> mig_sm_count;                           // gpu_uuid, gpu_index, mig
  CounterVec<3> mig_energy_joules_total;              // gpu_uuid, gpu_index, mig
  CounterVec<3> mig_ecc_corrected_total;              // gpu_uuid, gpu_index, mig
  CounterVec<3> mig_ecc_uncorrected_total;            // gpu_uuid, gpu_index, mig
  GaugeVec<3> mig_bar1_total_bytes;                   // gpu_uuid, gpu_index, mig
  GaugeVec<3> mig_bar1_used_bytes;                    // gpu_uuid, gpu_index, mig
  GaugeVec<2> gpu_mig_supported;                      // uuid, index
  GaugeVec<2> gpu_mig_enabled;                        // uuid, index
  GaugeVec<5> mig_info;               // gpu_uuid, gpu_index, mig, profile, placement
  GaugeVec<5> mig_gpu_instance_info;  // gpu_uuid, gpu_index, gi, profile, placement
  GaugeVec<7>
      mig_compute_instance_info;  // gpu_uuid, gpu_index, gi, ci, profile, eng_profile, placement
  GaugeVec<2> pcie_bandwidth_percent;             // uuid, index
  GaugeVec<2> pcie_link_width;                    // uuid, index
  GaugeVec<2> pcie_link_gen;                      // uuid, index
  CounterVec<2> nvswitch_errors_total;            // switch, port
  GaugeVec<2> fabric_latency_microseconds;        // gpu, peer
  CounterVec<1> cpu_package_energy_joules_total;  // package
  GaugeVec<1> cpu_core_power_watts;               // core
  GaugeVec<1> pdu_outlet_power_watts;             // outlet
  Gauge node_power_envelope_exceeded;
  GaugeVec<1> agent_scrape_duration_seconds;  // collector
  CounterVec<1> agent_errors_total;           // collector
  Gauge agent_running;
  Gauge agent_start_time_seconds;
  GaugeVec<2> agent_build_info;                // version, commit
  GaugeVec<1> ai_tokens_per_joule;             // agent
  GaugeVec<1> ai_tokens_per_watt;              // agent
  GaugeVec<1> ai_cost_per_million_tokens_usd;  // agent
  GaugeVec<1> ai_carbon_grams_per_token;       // agent
  Counter agent_config_reloads_total;
  GaugeVec<1> agent_collector_disabled;  // collector
  Gauge app_tokens_per_sec;

 private:
  MetricsRegistry() = default;
  // Every family in declaration order, for register_all().
  std::shared_ptr<const std::vector<std::shared_ptr<const Family>>> families_;
};

}  // namespace agent_core::metrics
