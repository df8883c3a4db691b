#pragma once
// The orchestrator's records: what devices announce, what callers submit, what it answers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korven_orchestrator {

enum class DeviceKind { cpu, gpu, npu, memoryaccel };
enum class LatencyClass { low, medium, high };

// The fixed latency factor used by the score: low 0.4, medium 0.7, high 1.0.
double latency_factor(LatencyClass latency);

struct Device {
  std::string id;
  DeviceKind kind = DeviceKind::cpu;
  double peak_flops_tflops = 0;
  double mem_gb = 0;
  double power_watts_idle = 0;
  double power_watts_max = 0;
  double current_load = 0;
  bool operator==(const Device&) const = default;
};

struct Task {
  std::string id;
  double est_flops = 0;
  double est_bytes = 0;
  LatencyClass latency_class = LatencyClass::low;
  std::optional<std::vector<DeviceKind>> preferred_kinds;
  bool operator==(const Task&) const = default;
};

struct PubMetrics {
  uint64_t device_count = 0;
  uint64_t pending_tasks = 0;
  std::vector<Device> devices;
  bool operator==(const PubMetrics&) const = default;
};

struct TaskSubmissionResponse {
  std::string status;  // "Assigned" or "Queued"
  std::optional<std::string> assigned_device;
  bool operator==(const TaskSubmissionResponse&) const = default;
};

}  // namespace korven_orchestrator
