#pragma once
// Display texts of the node, derived from the last status snapshot.
#include <cstdint>
#include <optional>
#include <string>

#include "console/app_state.hpp"

namespace korven_core::console {

// "1023 B", "2 KiB", "1.5 MiB", "1.0 GiB", "1.0 TiB".
std::string human_bytes(uint64_t n);

// A byte rate as human_bytes of its whole part + "/s" ("2 KiB/s"); negative and NaN rates read
// 0, huge ones saturate; "n/a" when absent.
std::string byte_rate_text(const std::optional<double>& bytes_per_sec);

struct NodeSummary {
  std::string node = "gpu-node-01";
  std::string region = "local";
  std::string uptime = "n/a";
  std::string cpu_cores = "n/a";
  std::string load_1m = "n/a";
  std::string load_5m = "n/a";
  std::string load_15m = "n/a";
  std::string cpu_util = "n/a";
  std::string mem_total = "n/a";
  std::string mem_used = "n/a";
  std::string mem_free = "n/a";
  std::string swap_used = "n/a";
  std::string disk_root = "n/a";
  std::string disk_io_latency = "n/a";
  std::string net_rx = "n/a";
  std::string net_tx = "n/a";
  std::string net_drops = "0";
  std::string power_draw = "n/a";
  std::string power_limit = "n/a";
  std::string power_spikes = "n/a";
  std::string temp_inlet = "n/a";
  std::string temp_exhaust = "n/a";
  std::string cpu_hotspot = "n/a";
  std::string gpu_vram_total = "0 GiB";
  std::string gpu_avg_util = "n/a";
  std::string gpu_avg_power = "n/a";
  std::string tokens_per_watt = "n/a";
  std::string tokens_per_joule = "n/a";
  uint64_t gpu_count = 0;
  uint64_t degradation_score = 0;
  bool disk_degraded = false;
  bool network_degraded = false;
  bool swap_degraded = false;

  // The texts for one frame; every field keeps its default without a snapshot.
  static NodeSummary from_status(const AppState& app);
};

}  // namespace korven_core::console
