/*
 * Keeps the node's live status as separately shared parts: atomics for single values, and
 * PoisonableLock-wrapped containers for the lists and the summary. Collectors call the setters,
 * and each setter writes one part, either under its own lock or with a relaxed store. snapshot()
 * copies the parts one by one and derives watts, tokens per watt, the one-minute load and the
 * degradation score. Because each part is read on its own, a snapshot can mix values from
 * different collector rounds. Every member is a shared_ptr, so copies of a StatusState share all
 * parts.
 */
#include "status/state.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "metrics/registry.hpp"

namespace agent_core::status {

namespace {
// Each value stands alone and no store publishes another part, so no ordering between parts is
// needed.
constexpr auto kRelaxed = std::memory_order_relaxed;
// Node power is kept as whole microwatts: for example, 250.5 W is stored as 250500000.
constexpr double kMicroPerUnit = 1'000'000.0;
}  // namespace

StatusState StatusState::create(std::shared_ptr<std::atomic<bool>> healthy) {
  StatusState state;
  // A null flag is replaced by a new one set to true, while a given flag stays shared with the
  // caller.
  state.healthy_ = healthy ? std::move(healthy) : std::make_shared<std::atomic<bool>>(true);
  state.node_power_microwatts_ = std::make_shared<std::atomic<uint64_t>>(0);
  state.cpu_package_power_watts_ = std::make_shared<PoisonableLock<std::vector<PackagePower>>>();
  state.cpu_temperatures_ = std::make_shared<PoisonableLock<std::vector<TemperatureReading>>>();
  state.gpus_ = std::make_shared<PoisonableLock<std::vector<GpuStatus>>>();
  state.load_avg_1m_milli_ = std::make_shared<std::atomic<uint64_t>>(0);
  state.last_errors_ = std::make_shared<PoisonableLock<std::deque<CollectorError>>>();
  state.last_scrape_unix_ms_ = std::make_shared<std::atomic<uint64_t>>(0);
  state.summary_ = std::make_shared<PoisonableLock<StatusSummary>>();
  state.disk_degraded_ = std::make_shared<std::atomic<bool>>(false);
  state.network_degraded_ = std::make_shared<std::atomic<bool>>(false);
  state.swap_degraded_ = std::make_shared<std::atomic<bool>>(false);
  return state;
}

void StatusState::record_error(std::string collector, std::string message, uint64_t unix_ms) const {
  last_errors_->write([&](std::deque<CollectorError>& errors) {
    errors.push_back(CollectorError{std::move(collector), std::move(message), unix_ms});
    // With kMaxRecentErrors at 10, the eleventh push drops the oldest entry, so at most 10 are
    // ever held.
    if (errors.size() > kMaxRecentErrors) errors.pop_front();
  });
}

void StatusState::set_app_metrics(double app_tokens_per_sec) const {
  summary_->write([&](StatusSummary& s) { s.app_tokens_per_sec = app_tokens_per_sec; });
}

// A one-minute load of 2.5 is stored as 2500 thousandths, and snapshot() divides it back to 2.5.
void StatusState::set_cpu_summary(std::optional<uint64_t> cpu_cores,
                                  std::optional<double> cpu_util_percent, double load_avg_1m,
                                  std::optional<double> load_avg_5m,
                                  std::optional<double> load_avg_15m,
                                  std::optional<uint64_t> uptime_seconds) const {
  // First and outside the summary lock, so it lands even when that lock is poisoned.
  load_avg_1m_milli_->store(saturating_u64(load_avg_1m * 1000.0), kRelaxed);
  // Every field is overwritten, so an absent argument clears a value that an earlier call had set.
  summary_->write([&](StatusSummary& s) {
    s.cpu_cores = cpu_cores;
    s.cpu_util_percent = cpu_util_percent;
    s.load_avg_5m = load_avg_5m;
    s.load_avg_15m = load_avg_15m;
    s.uptime_seconds = uptime_seconds;
  });
}

void StatusState::set_last_scrape(uint64_t unix_ms) const {
  last_scrape_unix_ms_->store(unix_ms, kRelaxed);
}

void StatusState::set_disk_summary(std::optional<uint64_t> disk_root_total_bytes,
                                   std::optional<uint64_t> disk_root_used_bytes,
                                   std::optional<uint64_t> disk_root_io_time_ms) const {
  summary_->write([&](StatusSummary& s) {
    s.disk_root_total_bytes = disk_root_total_bytes;
    s.disk_root_used_bytes = disk_root_used_bytes;
    s.disk_root_io_time_ms = disk_root_io_time_ms;
  });
}

void StatusState::set_gpu_statuses(std::vector<GpuStatus> gpus) const {
  // The previous list is destroyed after the lock is released.
  std::vector<GpuStatus> previous;
  gpus_->write(
      [&](std::vector<GpuStatus>& list) { previous = std::exchange(list, std::move(gpus)); });
}

void StatusState::set_memory_summary(std::optional<uint64_t> mem_total_bytes,
                                     std::optional<uint64_t> mem_used_bytes,
                                     std::optional<uint64_t> mem_free_bytes,
                                     std::optional<uint64_t> swap_used_bytes) const {
  summary_->write([&](StatusSummary& s) {
    s.mem_total_bytes = mem_total_bytes;
    s.mem_used_bytes = mem_used_bytes;
    s.mem_free_bytes = mem_free_bytes;
    s.swap_used_bytes = swap_used_bytes;
  });
}

void StatusState::set_network_summary(std::optional<std::string> primary_nic,
                                      std::optional<double> net_rx_bytes_per_sec,
                                      std::optional<double> net_tx_bytes_per_sec,
                                      std::optional<double> net_drops_per_sec) const {
  summary_->write([&](StatusSummary& s) {
    s.primary_nic = std::move(primary_nic);
    s.net_rx_bytes_per_sec = net_rx_bytes_per_sec;
    s.net_tx_bytes_per_sec = net_tx_bytes_per_sec;
    s.net_drops_per_sec = net_drops_per_sec;
  });
}

void StatusState::set_cpu_temperatures(std::vector<TemperatureReading> temperatures) const {
  // As with set_gpu_statuses, the old readings are moved into previous and freed after the lock is
  // released.
  std::vector<TemperatureReading> previous;
  cpu_temperatures_->write([&](std::vector<TemperatureReading>& list) {
    previous = std::exchange(list, std::move(temperatures));
  });
}

void StatusState::set_cpu_package_power(std::string package, double watts) const {
  cpu_package_power_watts_->write([&](std::vector<PackagePower>& list) {
    // The search matches exact names, so entries stay in their first insertion order and this
    // method never lists a package twice.
    for (PackagePower& entry : list) {
      if (entry.package == package) {
        entry.watts = watts;
        return;
      }
    }
    // The name is moved only when no entry matched.
    list.push_back(PackagePower{std::move(package), watts});
  });
}

void StatusState::update_degradation_score(const metrics::MetricsRegistry& registry) const {
  // Each raised flag adds 1: for example, disk and swap degraded together give 2.0.
  double score = 0.0;
  if (disk_degraded_->load(kRelaxed)) score += 1.0;
  if (network_degraded_->load(kRelaxed)) score += 1.0;
  if (swap_degraded_->load(kRelaxed)) score += 1.0;
  registry.degradation_score.set(score);
}

void StatusState::set_node_power_watts(double watts) const {
  node_power_microwatts_->store(saturating_u64(watts * kMicroPerUnit), kRelaxed);
}

StatusSnapshot StatusState::snapshot() const {
  StatusSnapshot out;
  // The summary is copied once, and every summary-derived output below comes from this one copy,
  // so tokens per watt and app_tokens_per_sec share the same tokens value.
  StatusSummary summary = summary_->copy();
  out.healthy = healthy_->load(kRelaxed);
  const uint64_t load_milli = load_avg_1m_milli_->load(kRelaxed);
  out.last_scrape_unix_ms = last_scrape_unix_ms_->load(kRelaxed);
  {
    std::deque<CollectorError> errors = last_errors_->copy();
    out.last_errors.assign(std::make_move_iterator(errors.begin()),
                           std::make_move_iterator(errors.end()));
  }
  // Power is read twice, before and after the lists are copied. node_power_watts comes from the
  // first read and tokens per watt from the second, so the two can differ if a collector stores
  // power in between.
  const uint64_t power_first = node_power_microwatts_->load(kRelaxed);
  out.cpu_package_power_watts = cpu_package_power_watts_->copy();
  out.cpu_temperatures = cpu_temperatures_->copy();
  out.gpus = gpus_->copy();
  const uint64_t power_second = node_power_microwatts_->load(kRelaxed);
  out.disk_degraded = disk_degraded_->load(kRelaxed);
  out.network_degraded = network_degraded_->load(kRelaxed);
  out.swap_degraded = swap_degraded_->load(kRelaxed);
  // The flags are read a second time, and the score is built from these later reads, not from the
  // booleans copied just above.
  const bool disk_again = disk_degraded_->load(kRelaxed);
  const bool network_again = network_degraded_->load(kRelaxed);
  const bool swap_again = swap_degraded_->load(kRelaxed);

  // Zero microwatts is treated as no reading, so node_power_watts is left unset.
  if (power_first != 0) {
    out.node_power_watts = static_cast<double>(power_first) / kMicroPerUnit;
  }
  out.load_avg_1m = static_cast<double>(load_milli) / 1000.0;
  // For example, 500 tokens/s at 250000000 µW (250 W) gives 2.0 tokens per watt. Zero power skips
  // the division.
  if (power_second != 0 && summary.app_tokens_per_sec) {
    out.app_tokens_per_watt =
        *summary.app_tokens_per_sec / (static_cast<double>(power_second) / kMicroPerUnit);
  }
  // Each bool adds 0 or 1, so the score ranges from 0 to 3.
  out.degradation_score = static_cast<uint64_t>(disk_again) + static_cast<uint64_t>(network_again) +
                          static_cast<uint64_t>(swap_again);

  out.load_avg_5m = summary.load_avg_5m;
  out.load_avg_15m = summary.load_avg_15m;
  out.uptime_seconds = summary.uptime_seconds;
  out.cpu_cores = summary.cpu_cores;
  out.cpu_util_percent = summary.cpu_util_percent;
  out.mem_total_bytes = summary.mem_total_bytes;
  out.mem_used_bytes = summary.mem_used_bytes;
  out.mem_free_bytes = summary.mem_free_bytes;
  out.swap_used_bytes = summary.swap_used_bytes;
  out.disk_root_total_bytes = summary.disk_root_total_bytes;
  out.disk_root_used_bytes = summary.disk_root_used_bytes;
  out.disk_root_io_time_ms = summary.disk_root_io_time_ms;
  // The NIC name is moved out because the local summary copy is not used after this.
  out.primary_nic = std::move(summary.primary_nic);
  out.net_rx_bytes_per_sec = summary.net_rx_bytes_per_sec;
  out.net_tx_bytes_per_sec = summary.net_tx_bytes_per_sec;
  out.net_drops_per_sec = summary.net_drops_per_sec;
  out.app_tokens_per_sec = summary.app_tokens_per_sec;
  return out;
}

}  // namespace agent_core::status
