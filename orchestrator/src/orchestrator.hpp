#pragma once
// The placement engine: a device table, a queue of waiting tasks, scoring, and one tick of the
// background loop (retry the queue, then run the enabled maintenance hooks).
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "orchestrator_records.hpp"

namespace korven_orchestrator {

class Orchestrator {
 public:
  static Orchestrator create(std::vector<Device> devices,
                             agent_core::config::OrchestratorConfig config);

  // The id of the best-scoring eligible device, or none. Changes nothing.
  std::optional<std::string> pick_device_for_task(const Task& task) const;
  // Raises the device's load by the task's share and logs it; an unknown id is ignored.
  void register_assignment(const std::string& device_id, const Task& task);
  // One pass of the loop: each task queued at the start is tried once, then the hooks run.
  void tick();

  // Inserts or replaces a device under its id. Returns the table size.
  size_t upsert_device(Device device);
  void enqueue(Task task) { pending_.push_back(std::move(task)); }
  PubMetrics summary() const;

  const std::deque<Task>& pending() const { return pending_; }
  const std::unordered_map<std::string, Device>& devices() const { return devices_; }
  const agent_core::config::OrchestratorConfig& config() const { return config_; }

  static constexpr double kWeightLatency = 1.0;
  static constexpr double kWeightEnergy = 0.7;
  static constexpr double kWeightLoad = 0.5;
  static constexpr double kWeightTransfer = 0.3;

 private:
  std::deque<Task> pending_;
  agent_core::config::OrchestratorConfig config_;
  std::unordered_map<std::string, Device> devices_;
};

// The score of one eligible device for a task, as placement computes it.
double placement_score(const Device& device, const Task& task);
// Whether the device may take the task (kind preference and load below 0.95).
bool is_eligible(const Device& device, const Task& task);

}  // namespace korven_orchestrator
