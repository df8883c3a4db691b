#pragma once
// The node's live status: twelve shared parts, each behind its own reader-writer lock or
// atomic. Copies share every part; writers update one part at a time and readers take a
// snapshot, which copies part by part.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/poisonable_lock.hpp"
#include "base/saturating.hpp"
#include "status/status_records.hpp"

namespace agent_core::metrics {
class MetricsRegistry;
}

namespace agent_core::status {

// The summary fields that setters replace together; every field starts absent.
struct StatusSummary {
  std::optional<double> load_avg_5m;
  std::optional<double> load_avg_15m;
  std::optional<uint64_t> uptime_seconds;
  std::optional<uint64_t> cpu_cores;
  std::optional<double> cpu_util_percent;
  std::optional<uint64_t> mem_total_bytes;
  std::optional<uint64_t> mem_used_bytes;
  std::optional<uint64_t> mem_free_bytes;
  std::optional<uint64_t> swap_used_bytes;
  std::optional<uint64_t> disk_root_total_bytes;
  std::optional<uint64_t> disk_root_used_bytes;
  std::optional<uint64_t> disk_root_io_time_ms;
  std::optional<std::string> primary_nic;
  std::optional<double> net_rx_bytes_per_sec;
  std::optional<double> net_tx_bytes_per_sec;
  std::optional<double> net_drops_per_sec;
  std::optional<double> app_tokens_per_sec;
};

class StatusState {
 public:
  static constexpr size_t kMaxRecentErrors = 10;

  static StatusState create(std::shared_ptr<std::atomic<bool>> healthy);

  // Appends one error; the oldest is dropped once more than kMaxRecentErrors are held.
  void record_error(std::string collector, std::string message, uint64_t unix_ms) const;
  void set_app_metrics(double app_tokens_per_sec) const;
  // Stores the one-minute load in thousandths (outside the summary lock), then replaces the
  // five summary fields, absent ones included.
  void set_cpu_summary(std::optional<uint64_t> cpu_cores, std::optional<double> cpu_util_percent,
                       double load_avg_1m, std::optional<double> load_avg_5m,
                       std::optional<double> load_avg_15m,
                       std::optional<uint64_t> uptime_seconds) const;
  void set_last_scrape(uint64_t unix_ms) const;
  void set_disk_summary(std::optional<uint64_t> disk_root_total_bytes,
                        std::optional<uint64_t> disk_root_used_bytes,
                        std::optional<uint64_t> disk_root_io_time_ms) const;
  void set_gpu_statuses(std::vector<GpuStatus> gpus) const;
  void set_memory_summary(std::optional<uint64_t> mem_total_bytes,
                          std::optional<uint64_t> mem_used_bytes,
                          std::optional<uint64_t> mem_free_bytes,
                          std::optional<uint64_t> swap_used_bytes) const;
  void set_network_summary(std::optional<std::string> primary_nic,
                           std::optional<double> net_rx_bytes_per_sec,
                           std::optional<double> net_tx_bytes_per_sec,
                           std::optional<double> net_drops_per_sec) const;
  void set_cpu_temperatures(std::vector<TemperatureReading> temperatures) const;
  // Replaces the watts of the first entry with exactly this name, or appends a new entry.
  void set_cpu_package_power(std::string package, double watts) const;
  // Sets the degradation_score gauge to the number of raised degradation flags.
  void update_degradation_score(const metrics::MetricsRegistry& registry) const;

  // Copies every part, one lock at a time, and derives the computed fields.
  StatusSnapshot snapshot() const;

  // Parts written directly by their collectors.
  std::atomic<uint64_t>& node_power_microwatts() const { return *node_power_microwatts_; }
  // Stores watts x 1,000,000, truncated and saturated (NaN and negative values give 0).
  void set_node_power_watts(double watts) const;
  std::atomic<bool>& disk_degraded() const { return *disk_degraded_; }
  std::atomic<bool>& network_degraded() const { return *network_degraded_; }
  std::atomic<bool>& swap_degraded() const { return *swap_degraded_; }
  std::atomic<bool>& healthy() const { return *healthy_; }

 private:
  friend struct StatusStateTestAccess;
  StatusState() = default;

  std::shared_ptr<std::atomic<bool>> healthy_;
  std::shared_ptr<std::atomic<uint64_t>> node_power_microwatts_;
  std::shared_ptr<PoisonableLock<std::vector<PackagePower>>> cpu_package_power_watts_;
  std::shared_ptr<PoisonableLock<std::vector<TemperatureReading>>> cpu_temperatures_;
  std::shared_ptr<PoisonableLock<std::vector<GpuStatus>>> gpus_;
  std::shared_ptr<std::atomic<uint64_t>> load_avg_1m_milli_;
  std::shared_ptr<PoisonableLock<std::deque<CollectorError>>> last_errors_;
  std::shared_ptr<std::atomic<uint64_t>> last_scrape_unix_ms_;
  std::shared_ptr<PoisonableLock<StatusSummary>> summary_;
  std::shared_ptr<std::atomic<bool>> disk_degraded_;
  std::shared_ptr<std::atomic<bool>> network_degraded_;
  std::shared_ptr<std::atomic<bool>> swap_degraded_;
};

}  // namespace agent_core::status
