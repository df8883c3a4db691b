/*
 * Describes the JSON shape of each orchestrator record as a constexpr table that the json library
 * uses both to write and to read. An enum table gives each value one wire name. A record table
 * lists, for each field, its key, its member pointer and whether it is required. The routes decode
 * Task and Device bodies through these tables and encode PubMetrics and TaskSubmissionResponse
 * replies with them, so renaming a key here changes both directions at once.
 */
#pragma once
// JSON forms of the orchestrator's records (field tables shared by writer and reader).
#include "json/json.hpp"
#include "orchestrator_records.hpp"

namespace korven_orchestrator {

// The kinds' and latency classes' only names: the ones they have on the wire.
constexpr auto json_enum(agent_core::json::Tag<DeviceKind>) {
  // Each of the four DeviceKind enumerators appears once here, under the same text as its
  // enumerator name.
  return agent_core::json::enumeration<DeviceKind>("DeviceKind",
                                                   {{DeviceKind::cpu, "cpu"},
                                                    {DeviceKind::gpu, "gpu"},
                                                    {DeviceKind::npu, "npu"},
                                                    {DeviceKind::memoryaccel, "memoryaccel"}});
}

constexpr auto json_enum(agent_core::json::Tag<LatencyClass>) {
  return agent_core::json::enumeration<LatencyClass>(
      "LatencyClass",
      {{LatencyClass::low, "low"}, {LatencyClass::medium, "medium"}, {LatencyClass::high, "high"}});
}

constexpr auto json_fields(agent_core::json::Tag<Device>) {
  namespace j = agent_core::json;
  // The count passed, 7, equals the number of fields listed. Every field is required, so a
  // heartbeat body must carry current_load and both power figures as well as the id and kind.
  return j::record<Device>("Device", 7, j::required("id", &Device::id),
                           j::required("kind", &Device::kind),
                           j::required("peak_flops_tflops", &Device::peak_flops_tflops),
                           j::required("mem_gb", &Device::mem_gb),
                           j::required("power_watts_idle", &Device::power_watts_idle),
                           j::required("power_watts_max", &Device::power_watts_max),
                           j::required("current_load", &Device::current_load));
}

constexpr auto json_fields(agent_core::json::Tag<Task>) {
  namespace j = agent_core::json;
  // In the array form all five values are needed; the list itself may be null.
  return j::record<Task>("Task", 5, j::required("id", &Task::id),
                         j::required("est_flops", &Task::est_flops),
                         j::required("est_bytes", &Task::est_bytes),
                         j::required("latency_class", &Task::latency_class),
                         j::optional("preferred_kinds", &Task::preferred_kinds));
}

constexpr auto json_fields(agent_core::json::Tag<PubMetrics>) {
  namespace j = agent_core::json;
  // Each element of devices is written with the Device table above, so the metrics reply shows
  // every field a heartbeat sent.
  return j::record<PubMetrics>("PubMetrics", 3,
                               j::required("device_count", &PubMetrics::device_count),
                               j::required("pending_tasks", &PubMetrics::pending_tasks),
                               j::required("devices", &PubMetrics::devices));
}

constexpr auto json_fields(agent_core::json::Tag<TaskSubmissionResponse>) {
  namespace j = agent_core::json;
  // assigned_device is optional because submit_task_handler leaves it empty for a queued task and
  // fills it with the device id only on assignment.
  return j::record<TaskSubmissionResponse>(
      "TaskSubmissionResponse", 2, j::required("status", &TaskSubmissionResponse::status),
      j::optional("assigned_device", &TaskSubmissionResponse::assigned_device));
}

}  // namespace korven_orchestrator
