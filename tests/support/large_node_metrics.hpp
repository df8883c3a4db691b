/*
 * Writes a fixed set of series into the families of a registry it is handed. Each gauge value is
 * base times a constant, so a call with another base changes every gauge value. Counters are
 * raised by fixed amounts, except cpu_time_seconds_total, which also scales with base. Labels are
 * built from loop indices with std::to_string, so every call yields the same label sets.
 */
#pragma once
// Fills a registry as a large node would: 8 GPUs with every GPU family set and 7 MIG devices
// each, 128 cores, 32 interfaces, 32 block devices, 16 mounts, 2 sockets and NUMA nodes.
// Header-only so the benchmarks can use it too.
#include <string>
#include <vector>

#include "metrics/registry.hpp"

namespace korven_test {

inline void populate_large_node(const agent_core::metrics::MetricsRegistry& r, double base = 1.0) {
  auto n = [](size_t i) { return std::to_string(i); };
  const double v = base;

  // A braced list of pointers deduces a single std::initializer_list element type, so only
  // families of one type, here the unlabelled gauges, can share this loop; each is set to base ×
  // 1234.5.
  for (auto* g : {&r.cpu_load_avg_1m,
                  &r.cpu_load_avg_5m,
                  &r.cpu_load_avg_15m,
                  &r.memory_total_bytes,
                  &r.memory_used_bytes,
                  &r.memory_free_bytes,
                  &r.memory_available_bytes,
                  &r.memory_buffers_bytes,
                  &r.memory_cached_bytes,
                  &r.swap_total_bytes,
                  &r.swap_used_bytes,
                  &r.swap_free_bytes,
                  &r.network_degradation_retrans,
                  &r.swap_degradation_spike,
                  &r.degradation_score,
                  &r.node_power_watts,
                  &r.node_power_envelope_exceeded,
                  &r.agent_running,
                  &r.agent_start_time_seconds,
                  &r.app_tokens_per_sec}) {
    g->set(v * 1234.5);
  }
  // These counters are raised by a fixed 987654321 that does not depend on base.
  for (auto* c : {&r.cpu_interrupts_total, &r.cpu_context_switches_total, &r.page_in_bytes_total,
                  &r.page_out_bytes_total, &r.network_tcp_retrans_total,
                  &r.node_energy_joules_total, &r.agent_config_reloads_total}) {
    c->inc_by(987654321);
  }

  // One series per core, labelled "0" to "127".
  for (size_t core = 0; core < 128; ++core) {
    r.cpu_usage_percent.with({n(core)}).set(v * 12.25);
    r.cpu_core_power_watts.with({n(core)}).set(v * 3.5);
  }
  // This is the only counter here scaled by base: with base 2.0, each of the eight states gets
  // 2000.02 added.
  for (const char* state :
       {"user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal"}) {
    r.cpu_time_seconds_total.with({state}).inc_by(v * 1000.01);
  }
  // Package labels differ by family: "package-0" for power and energy, "Package id 0" for
  // temperature.
  for (size_t pkg = 0; pkg < 2; ++pkg) {
    r.cpu_package_power_watts.with({"package-" + n(pkg)}).set(v * 180.5);
    r.cpu_package_energy_joules_total.with({"package-" + n(pkg)}).inc_by(123456789);
    r.cpu_temperature_celsius.with({"Package id " + n(pkg)}).set(v * 55);
  }
  for (size_t node = 0; node < 2; ++node) {
    r.numa_memory_total_bytes.with({n(node)}).set(v * 270582939648.0);
    r.numa_memory_free_bytes.with({n(node)}).set(v * 170582939648.0);
    r.numa_memory_used_bytes.with({n(node)}).set(v * 100000000000.0);
    r.numa_cpu_usage_percent.with({n(node)}).set(v * 40.125);
    r.numa_page_faults_total.with({n(node)}).inc_by(5555555);
    // All four node pairs get a distance: 10 where node and to are equal, 21 otherwise.
    for (size_t to = 0; to < 2; ++to)
      r.numa_distance.with({n(node), n(to)}).set(node == to ? 10 : 21);
  }
  for (size_t m = 0; m < 16; ++m) {
    // Mount 0 is "/" and the others run from "/mnt/data1" to "/mnt/data15".
    const std::string mount = m == 0 ? "/" : "/mnt/data" + n(m);
    r.disk_total_bytes.with({mount}).set(v * 3.84e12);
    r.disk_used_bytes.with({mount}).set(v * 1.92e12);
    r.disk_free_bytes.with({mount}).set(v * 1.92e12);
  }
  // Devices are named "nvme0n1" to "nvme31n1"; five counter families get one series per device,
  // 160 series in all.
  for (size_t d = 0; d < 32; ++d) {
    const std::string dev = "nvme" + n(d) + "n1";
    for (auto* c : {&r.disk_read_bytes_total, &r.disk_written_bytes_total, &r.disk_read_ops_total,
                    &r.disk_write_ops_total, &r.disk_io_time_ms_total}) {
      c->with({dev}).inc_by(42424242424);
    }
    r.disk_degradation_busy.with({dev}).set(0);
    r.disk_io_avg_latency_ms.with({dev}).set(v * 0.125);
    r.disk_degradation_latency.with({dev}).set(0);
  }
  // Interfaces are "ens0f0" to "ens31f0"; seven counter families give 224 series.
  for (size_t i = 0; i < 32; ++i) {
    const std::string iface = "ens" + n(i) + "f0";
    for (auto* c :
         {&r.network_rx_bytes_total, &r.network_tx_bytes_total, &r.network_rx_errors_total,
          &r.network_rx_packets_total, &r.network_tx_packets_total, &r.network_rx_dropped_total,
          &r.network_tx_dropped_total}) {
      c->with({iface}).inc_by(9876543210);
    }
    r.network_degradation_drops.with({iface}).set(0);
  }

  for (size_t gpu = 0; gpu < 8; ++gpu) {
    // The UUID is fixed text with the one-digit GPU index appended as its last character.
    const std::string uuid = "GPU-3f9c2a1e-77b0-4c1d-9e2f-00000000000" + n(gpu);
    const std::string index = n(gpu);
    // Every labelled GPU gauge family gets the same value, base × 85899345920.0, under the (uuid,
    // index) pair.
    for (auto* g : {&r.gpu_utilization_percent,
                    &r.gpu_memory_total_bytes,
                    &r.gpu_memory_used_bytes,
                    &r.gpu_temperature_celsius,
                    &r.gpu_power_watts,
                    &r.gpu_power_limit_watts,
                    &r.gpu_ecc_mode,
                    &r.gpu_last_xid_code,
                    &r.gpu_last_event_unix_ms,
                    &r.gpu_degradation_throttle,
                    &r.gpu_degradation_ecc,
                    &r.gpu_fan_speed_percent,
                    &r.gpu_clock_sm_mhz,
                    &r.gpu_clock_mem_mhz,
                    &r.gpu_clock_graphics_mhz,
                    &r.gpu_pstate,
                    &r.gpu_bar1_used_bytes,
                    &r.gpu_bar1_total_bytes,
                    &r.gpu_encoder_utilization_percent,
                    &r.gpu_decoder_utilization_percent,
                    &r.gpu_copy_utilization_percent,
                    &r.gpu_mig_supported,
                    &r.gpu_mig_enabled,
                    &r.pcie_bandwidth_percent,
                    &r.pcie_link_width,
                    &r.pcie_link_gen}) {
      g->with({uuid, index}).set(v * 85899345920.0);
    }
    // These families carry only the index label.
    for (auto* g : {&r.gpu_utilization_percent_compat, &r.gpu_memory_used_bytes_compat,
                    &r.gpu_temperature_celsius_compat, &r.gpu_power_watts_compat}) {
      g->with({index}).set(v * 71.5);
    }
    for (auto* c : {&r.gpu_retired_pages_total, &r.gpu_energy_joules_total, &r.gpu_xid_errors_total,
                    &r.gpu_pcie_tx_bytes_total, &r.gpu_pcie_rx_bytes_total,
                    &r.gpu_pcie_correctable_errors_total, &r.gpu_pcie_atomic_requests_total,
                    &r.gpu_pcie_replay_errors_total, &r.gpu_pcie_uncorrectable_errors_total,
                    &r.gpu_nvswitch_errors_total}) {
      c->with({uuid, index}).inc_by(31415926535);
    }
    for (const char* type : {"single_bit", "double_bit"}) {
      r.gpu_ecc_errors_total.with({uuid, index, type}).inc_by(3);
    }
    for (const char* scope : {"volatile", "aggregate"}) {
      r.gpu_ecc_corrected_total.with({uuid, index, scope}).inc_by(7);
      r.gpu_ecc_uncorrected_total.with({uuid, index, scope}).inc_by(1);
    }
    // 18 links per GPU make 144 series in each NVLink family.
    for (size_t link = 0; link < 18; ++link) {
      r.gpu_nvlink_errors_total.with({uuid, index, n(link)}).inc_by(2);
      r.gpu_nvlink_rx_bytes_total.with({uuid, index, n(link)}).inc_by(1099511627776);
      r.gpu_nvlink_tx_bytes_total.with({uuid, index, n(link)}).inc_by(1099511627776);
    }
    for (const char* reason :
         {"gpu_idle", "applications_clocks_setting", "sw_power_cap", "hw_slowdown", "sync_boost",
          "sw_thermal_slowdown", "hw_thermal_slowdown", "hw_power_brake_slowdown"}) {
      // Each of the eight throttle reasons is set to 0 on every GPU.
      r.gpu_throttle_reason.with({uuid, index, reason}).set(0);
    }
    for (const char* event : {"xid", "ecc", "retire", "pstate", "clock"}) {
      r.gpu_events_total.with({uuid, index, event}).inc();
    }
    // Self pairs are skipped, so each GPU has 7 peers and the family has 56 series.
    for (size_t peer = 0; peer < 8; ++peer) {
      if (peer != gpu) r.fabric_latency_microseconds.with({index, n(peer)}).set(v * 1.75);
    }
    // GPUs share switches by gpu / 2, so GPU 5 is labelled "nvswitch2"; the increment is 0.
    r.nvswitch_errors_total.with({"nvswitch" + n(gpu / 2), n(gpu)}).inc_by(0);

    // Seven instances per GPU give 56 series in each MIG family, labelled by uuid, index and
    // instance id.
    for (size_t mig = 0; mig < 7; ++mig) {
      const std::string id = n(mig);
      // Every MIG gauge family gets base × 10737418240.0, and every MIG counter family below gets
      // 17.
      for (auto* g :
           {&r.mig_utilization_percent, &r.mig_memory_used_bytes, &r.mig_memory_total_bytes,
            &r.mig_sm_count, &r.mig_bar1_total_bytes, &r.mig_bar1_used_bytes}) {
        g->with({uuid, index, id}).set(v * 10737418240.0);
      }
      for (auto* c :
           {&r.mig_energy_joules_total, &r.mig_ecc_corrected_total, &r.mig_ecc_uncorrected_total}) {
        c->with({uuid, index, id}).inc_by(17);
      }
      r.mig_info.with({uuid, index, id, "1g.10gb", n(mig)}).set(1);
      // The trailing label is the instance id plus ":1", such as "3:1" for instance 3.
      r.mig_gpu_instance_info.with({uuid, index, id, "19", n(mig) + ":1"}).set(1);
      r.mig_compute_instance_info.with({uuid, index, id, "0", "0", "0", n(mig) + ":1"}).set(1);
    }
  }
  // Four outlets, "outlet0" to "outlet3".
  for (size_t outlet = 0; outlet < 4; ++outlet) {
    r.pdu_outlet_power_watts.with({"outlet" + n(outlet)}).set(v * 1450.5);
  }
  // Each collector name gets one scrape observation, a disabled flag of 0 and one inc_error()
  // call.
  for (const char* c : {"cpu", "numa", "memory", "disk", "network", "gpu", "power", "app"}) {
    r.observe_scrape_duration(c, v * 0.0123);
    r.agent_collector_disabled.with({c}).set(0);
    r.inc_error(c);
  }
  r.agent_build_info.with({"0.1.0", "abc1234"}).set(1);
  // The AI families are labelled only "node".
  for (auto* g : {&r.ai_tokens_per_joule, &r.ai_tokens_per_watt, &r.ai_cost_per_million_tokens_usd,
                  &r.ai_carbon_grams_per_token}) {
    g->with({"node"}).set(v * 0.000123);
  }
}

}  // namespace korven_test
