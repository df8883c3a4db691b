/*
 * Formats byte sizes and rates, and derives the node's display texts from the last status snapshot
 * and the configuration. from_status fills a NodeSummary field by field and leaves a field at its
 * default text when the readings it needs are absent. Along the way it computes GPU totals and
 * averages, a power estimate and CPU temperature texts.
 */
#include "console/node_summary.hpp"

#include <cmath>
#include <optional>

#include "status/state.hpp"
#include "text/format_fixed.hpp"

namespace korven_core::console {

using agent_core::text::fixed;

// Uses the largest unit the count reaches: plain bytes as an integer, KiB with no decimal, MiB and
// above with one. For example, 1572864 reads "1.5 MiB", and anything from 1 TiB up stays in TiB.
std::string human_bytes(uint64_t n) {
  constexpr uint64_t kKi = 1ULL << 10, kMi = 1ULL << 20, kGi = 1ULL << 30, kTi = 1ULL << 40;
  const auto d = static_cast<double>(n);
  if (n < kKi) return std::to_string(n) + " B";
  if (n < kMi) return fixed(d / static_cast<double>(kKi), 0) + " KiB";
  if (n < kGi) return fixed(d / static_cast<double>(kMi), 1) + " MiB";
  if (n < kTi) return fixed(d / static_cast<double>(kGi), 1) + " GiB";
  return fixed(d / static_cast<double>(kTi), 1) + " TiB";
}

std::string byte_rate_text(const std::optional<double>& bytes_per_sec) {
  return bytes_per_sec ? human_bytes(agent_core::saturating_u64(*bytes_per_sec)) + "/s"
                       : std::string("n/a");
}

namespace {

// ASCII only, so the match does not depend on the process locale.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Shows days only from 86400 s and hours only from 3600 s. 90061 s gives "1d 1h 1m", 7260 s gives
// "2h 1m", and 59 s gives "0m".
std::string uptime_text(uint64_t s) {
  const uint64_t d = s / 86400, h = (s % 86400) / 3600, m = (s % 3600) / 60;
  if (s >= 86400)
    return std::to_string(d) + "d " + std::to_string(h) + "h " + std::to_string(m) + "m";
  if (s >= 3600) return std::to_string(h) + "h " + std::to_string(m) + "m";
  return std::to_string(m) + "m";
}

}  // namespace

NodeSummary NodeSummary::from_status(const AppState& app) {
  NodeSummary s;
  if (!app.status) return s;
  const auto& st = *app.status;
  // The limit comes from the configured power envelope, not from the snapshot, yet it is set only
  // when a snapshot exists.
  if (app.config.node_power_envelope_watts)
    s.power_limit = fixed(*app.config.node_power_envelope_watts, 0) + " W";

  if (st.uptime_seconds) s.uptime = uptime_text(*st.uptime_seconds);
  if (st.cpu_cores) s.cpu_cores = std::to_string(*st.cpu_cores);
  s.load_1m = fixed(st.load_avg_1m, 1);
  if (st.load_avg_5m) s.load_5m = fixed(*st.load_avg_5m, 1);
  if (st.load_avg_15m) s.load_15m = fixed(*st.load_avg_15m, 1);
  if (st.cpu_util_percent) s.cpu_util = fixed(*st.cpu_util_percent, 0) + " %";
  // Memory texts are set only when all three readings are present, so the line never mixes figures
  // with "n/a".
  if (st.mem_total_bytes && st.mem_used_bytes && st.mem_free_bytes) {
    s.mem_total = human_bytes(*st.mem_total_bytes);
    s.mem_used = human_bytes(*st.mem_used_bytes);
    s.mem_free = human_bytes(*st.mem_free_bytes);
  }
  if (st.swap_used_bytes) s.swap_used = human_bytes(*st.swap_used_bytes);
  if (st.disk_root_used_bytes && st.disk_root_total_bytes)
    s.disk_root =
        human_bytes(*st.disk_root_used_bytes) + " / " + human_bytes(*st.disk_root_total_bytes);
  if (st.disk_root_io_time_ms) s.disk_io_latency = std::to_string(*st.disk_root_io_time_ms) + " ms";
  if (st.primary_nic) {
    s.net_rx = byte_rate_text(st.net_rx_bytes_per_sec) + " (" + *st.primary_nic + ")";
    s.net_tx = byte_rate_text(st.net_tx_bytes_per_sec);
    s.net_drops = st.net_drops_per_sec ? fixed(*st.net_drops_per_sec, 1) : std::string("0");
  }

  const auto& gpus = st.gpus;
  const auto gpu_n = static_cast<double>(gpus.size());
  if (st.node_power_watts) {
    s.power_draw = fixed(*st.node_power_watts, 1) + " W";
  } else if (!st.cpu_package_power_watts.empty() || !gpus.empty()) {
    double gpu_mean = 0, cpu_mean = 0;
    for (const auto& g : gpus) gpu_mean += g.power_watts.value_or(0.0);
    if (!gpus.empty()) gpu_mean /= gpu_n;
    // A package whose reading was lost in transit (NaN) counts as 0, like a GPU without one.
    for (const auto& p : st.cpu_package_power_watts)
      cpu_mean += std::isnan(p.watts) ? 0.0 : p.watts;
    if (!st.cpu_package_power_watts.empty())
      cpu_mean /= static_cast<double>(st.cpu_package_power_watts.size());
    s.power_draw = "~" + fixed(gpu_mean + cpu_mean, 1) + " W";
  }

  // A dead sensor carries NaN: it is no reading, so it neither names the inlet or exhaust
  // temperature nor becomes the hotspot.
  bool inlet = false, exhaust = false;
  std::optional<double> hottest;
  for (const auto& t : st.cpu_temperatures) {
    if (std::isnan(t.celsius)) continue;
    const std::string name = lower(t.sensor);
    // The first usable sensor whose lowered name contains "inlet" or "ambient" sets the inlet
    // text, and the first containing "exhaust" sets the exhaust text; later matches are ignored.
    // The hotspot is the maximum over every usable sensor, including these.
    if (!inlet &&
        (name.find("inlet") != std::string::npos || name.find("ambient") != std::string::npos)) {
      s.temp_inlet = fixed(t.celsius, 0) + " C";
      inlet = true;
    }
    if (!exhaust && name.find("exhaust") != std::string::npos) {
      s.temp_exhaust = fixed(t.celsius, 0) + " C";
      exhaust = true;
    }
    if (!hottest || t.celsius > *hottest) hottest = t.celsius;
  }
  if (hottest) s.cpu_hotspot = fixed(*hottest, 0) + " C";

  s.gpu_count = gpus.size();
  if (!gpus.empty()) {
    double vram = 0, util = 0, power = 0;
    for (const auto& g : gpus) {
      vram += g.memory_total_bytes.value_or(0.0);
      util += g.util_percent.value_or(0.0);
      power += g.power_watts.value_or(0.0);
    }
    // Missing values count as 0 in the sums, and averages divide by all GPUs. A total or average
    // that is not above 0, including NaN, leaves its field at the default ("0 GiB" or "n/a").
    if (vram > 0) s.gpu_vram_total = fixed(vram / static_cast<double>(1ULL << 30), 0) + " GiB";
    if (util / gpu_n > 0) s.gpu_avg_util = fixed(util / gpu_n, 0) + " %";
    if (power / gpu_n > 0) s.gpu_avg_power = fixed(power / gpu_n, 0) + " W/GPU";
  }
  if (st.app_tokens_per_sec && st.app_tokens_per_watt) {
    s.tokens_per_watt = fixed(*st.app_tokens_per_watt, 2);
    s.tokens_per_joule = s.tokens_per_watt;
    if (!gpus.empty()) s.tokens_per_watt = "n/a";
  }
  s.degradation_score = st.degradation_score;
  s.disk_degraded = st.disk_degraded;
  s.network_degraded = st.network_degraded;
  s.swap_degraded = st.swap_degraded;
  return s;
}

}  // namespace korven_core::console
