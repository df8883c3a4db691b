/*
 * Keeps devices keyed by id and a queue of pending tasks, and places tasks on devices. Each tick
 * takes every task queued at its start once, lets pick_device_for_task choose the eligible device
 * with the highest placement_score, and raises that device's load through register_assignment, so
 * later tasks in the same tick see the new load. Tasks with no device go back to the end of the
 * queue. The enabled maintenance hooks then run in a fixed order.
 */
#include "orchestrator.hpp"

#include <cmath>
#include <limits>

#include "base/logging.hpp"
#include "features/cleanup.hpp"
#include "features/packing.hpp"
#include "features/preemption.hpp"
#include "features/prefetch.hpp"
#include "features/reaper.hpp"
#include "features/traffic.hpp"
#include "features/turbo.hpp"
#include "text/format.hpp"
#include "text/format_fixed.hpp"

namespace korven_orchestrator {

namespace {
constexpr std::string_view kTarget = "korven_orchestrator";
}

// A later device with an id already seen replaces the earlier one.
Orchestrator Orchestrator::create(std::vector<Device> devices,
                                  agent_core::config::OrchestratorConfig config) {
  Orchestrator o;
  o.config_ = std::move(config);
  for (auto& d : devices) {
    std::string key = d.id;
    o.devices_.insert_or_assign(std::move(key), std::move(d));
  }
  return o;
}

// A task with a list of kinds only goes to a device whose kind is listed, so an empty list rules
// out every device. A load of 0.95 or more rules a device out, while a NaN load passes.
bool is_eligible(const Device& device, const Task& task) {
  if (task.preferred_kinds) {
    bool listed = false;
    for (DeviceKind k : *task.preferred_kinds) {
      if (k == device.kind) {
        listed = true;
        break;
      }
    }
    if (!listed) return false;
  }
  return !(device.current_load >= 0.95);
}

// Scores are negative and higher is better. n is minus the seconds the work takes at the free
// capacity, whose share is floored at 0.1, and power rises with load. Example: F = 1e12, P = 1, L
// = 0 gives capacity 1e12 and n = -1.
double placement_score(const Device& device, const Task& task) {
  const double F = task.est_flops;
  const double B = task.est_bytes;
  const double f = latency_factor(task.latency_class);
  const double L = device.current_load;
  const double P = device.peak_flops_tflops;
  // fmax/fmin return the other operand when one is NaN, which the scoring relies on.
  const double capacity = std::fmax(std::fmax(1.0 - L, 0.1) * (P * 1e12), 1e-6);
  const double n = (-F) / capacity;
  const double power = std::fma(device.power_watts_max - device.power_watts_idle,
                                std::fmin(L + 0.2, 1.0), device.power_watts_idle);
  double s = (n * power) * Orchestrator::kWeightEnergy;
  s = std::fma(Orchestrator::kWeightLatency, f * n, s);
  s = std::fma(Orchestrator::kWeightLoad, (-L) * L, s);
  return std::fma(Orchestrator::kWeightTransfer, B / (-1e9), s);
}

// Ties go to the device met first in devices_' iteration order; if every eligible score is NaN, no
// device is chosen.
std::optional<std::string> Orchestrator::pick_device_for_task(const Task& task) const {
  double best = -std::numeric_limits<double>::infinity();
  const Device* chosen = nullptr;
  for (const auto& [id, device] : devices_) {
    if (!is_eligible(device, task)) continue;
    double score = placement_score(device, task);
    if (score > best) {  // strictly greater: ties keep the first, NaN never wins
      best = score;
      chosen = &device;
    }
  }
  if (chosen == nullptr) return std::nullopt;
  return chosen->id;
}

// An unknown id is ignored. The added share is capped at 0.5, so 2e12 flops on a 1 TFLOPS device
// adds 0.5. Load is capped at 1.0, and a NaN sum becomes 1.0, which makes the device ineligible
// afterwards.
void Orchestrator::register_assignment(const std::string& device_id, const Task& task) {
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return;
  Device& device = it->second;
  double share = std::fmin(task.est_flops / (device.peak_flops_tflops * 1e12), 0.5);
  double load = device.current_load + share;
  device.current_load = std::isnan(load) ? 1.0 : std::fmin(load, 1.0);
  const std::string percent =
      agent_core::text::fixed(device.current_load * 100.0, 1, agent_core::text::ZeroSign::Keep);
  agent_core::logging::info(kTarget, "Configuration update: Assigned " +
                                         agent_core::text::escape_for_log(task.id) + " to " +
                                         agent_core::text::escape_for_log(device_id) +
                                         " (New Load: " + percent + "%)");
}

void Orchestrator::tick() {
  const size_t n = pending_.size();
  if (n > 0) {
    agent_core::logging::debug(kTarget,
                               "Tick: Checking " + std::to_string(n) + " pending tasks...");
  }
  // n was read before the loop, so tasks pushed back here wait for the next tick, and their order
  // is kept.
  for (size_t i = 0; i < n; ++i) {
    Task task = std::move(pending_.front());
    pending_.pop_front();
    if (auto device = pick_device_for_task(task)) {
      register_assignment(*device, task);
    } else {
      pending_.push_back(std::move(task));
    }
  }
  if (config_.enable_zombie_reaper) features::reaper::check_zombies(*this);
  if (config_.enable_turbo_mode) features::turbo::check_priorities(*this);
  if (config_.enable_bin_packing) features::packing::optimize_packing(*this);
  if (config_.enable_flash_preemption) features::preemption::check_preemption(*this);
  if (config_.enable_dataset_prefetch) features::prefetch::check_prefetch(*this);
  if (config_.enable_bandwidth_reserve) features::traffic::check_bandwidth(*this);
  if (config_.enable_fs_cleanup) features::cleanup::check_filesystem(*this);
}

// Returns the device count afterwards, which is unchanged when an existing id is replaced.
size_t Orchestrator::upsert_device(Device device) {
  std::string key = device.id;
  devices_.insert_or_assign(std::move(key), std::move(device));
  return devices_.size();
}

// Copies the devices in the map's iteration order.
PubMetrics Orchestrator::summary() const {
  PubMetrics m;
  m.device_count = devices_.size();
  m.pending_tasks = pending_.size();
  m.devices.reserve(devices_.size());
  for (const auto& [id, device] : devices_) m.devices.push_back(device);
  return m;
}

}  // namespace korven_orchestrator
