#include "orchestrator_records.hpp"

namespace korven_orchestrator {

std::string_view device_kind_name(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::cpu:
      return "cpu";
    case DeviceKind::gpu:
      return "gpu";
    case DeviceKind::npu:
      return "npu";
    case DeviceKind::memoryaccel:
      return "memoryaccel";
  }
  return "cpu";
}

std::string_view latency_class_name(LatencyClass latency) {
  switch (latency) {
    case LatencyClass::low:
      return "low";
    case LatencyClass::medium:
      return "medium";
    case LatencyClass::high:
      return "high";
  }
  return "low";
}

double latency_factor(LatencyClass latency) {
  switch (latency) {
    case LatencyClass::low:
      return 0.4;
    case LatencyClass::medium:
      return 0.7;
    case LatencyClass::high:
      return 1.0;
  }
  return 1.0;
}

}  // namespace korven_orchestrator
