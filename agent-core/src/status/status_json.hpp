/*
 * Pairs the status snapshot with its text form: append_status_json, status_json and the two
 * readers are the entry points, and each record type the snapshot holds has a constexpr
 * json_fields overload (each enumeration a json_enum overload), picked by a json::Tag of that
 * type. Entries are built with required, optional or defaulted; here optional always wraps a
 * std::optional member, while required and defaulted wrap plain members. In every table the number
 * after the record's name equals the count of entries up to and including the last required one,
 * and it is 0 where none is required.
 */
#pragma once
// The JSON form of the status snapshot and of every record nested in it: one field table per
// record, used by both the writer and the reader.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/json.hpp"
#include "status/status_records.hpp"

namespace agent_core::status {

// ---------------------------------------------------------------------------------------------
// Writing and reading the status document.

// Appends the compact document; identical bytes for every sink.
void append_status_json(std::string& out, const StatusSnapshot& snapshot);
// Builds the document in a new string reserved from the size of the last document written, plus an
// eighth. After an 8000-byte document the next call reserves 9000 bytes; the first call starts
// from 4096. All callers share that size through a relaxed atomic, so concurrent calls can only
// change each other's reservation, never the text.
std::string status_json(const StatusSnapshot& snapshot);
// The whole text must be one document followed only by white space.
Result<StatusSnapshot> read_status_json(std::string_view text);
// The same with the error's kind (syntax or data), path and position.
std::optional<json::ReadError> read_status_json_into(std::string_view text, StatusSnapshot& out);

// ---------------------------------------------------------------------------------------------
// Field tables (declaration order is key order and array order).

constexpr auto json_enum(json::Tag<GpuVendor>) {
  // The strings are the enumerators' text in the document. The same table serves the reader, so
  // renaming a string also changes what the reader accepts.
  return json::enumeration<GpuVendor>("GpuVendor", {{GpuVendor::Nvidia, "Nvidia"},
                                                    {GpuVendor::Amd, "Amd"},
                                                    {GpuVendor::Intel, "Intel"},
                                                    {GpuVendor::Unknown, "Unknown"}});
}

constexpr auto json_enum(json::Tag<FabricLinkType>) {
  // FabricLink requires link_type, so every fabric link in a document carries one of these four
  // strings.
  return json::enumeration<FabricLinkType>("FabricLinkType",
                                           {{FabricLinkType::NvLink, "NvLink"},
                                            {FabricLinkType::InfinityFabric, "InfinityFabric"},
                                            {FabricLinkType::XeLink, "XeLink"},
                                            {FabricLinkType::Pcie, "Pcie"}});
}

constexpr auto json_fields(json::Tag<GpuCapabilities>) {
  using T = GpuCapabilities;
  // All three members are plain bools defaulting to false, so each entry is defaulted and the
  // number is 0.
  return json::record<T>("GpuCapabilities", 0, json::defaulted("mig", &T::mig),
                         json::defaulted("sriov", &T::sriov),
                         json::defaulted("mcm_tiles", &T::mcm_tiles));
}

constexpr auto json_fields(json::Tag<GpuTopo>) {
  using T = GpuTopo;
  // Both values are optional, and GpuStatus holds the record as an optional too. A missing topo
  // and a topo with neither value are therefore different states.
  return json::record<T>("GpuTopo", 0, json::optional("pci_link_gen", &T::pci_link_gen),
                         json::optional("pci_link_width", &T::pci_link_width));
}

constexpr auto json_fields(json::Tag<GpuIdentity>) {
  using T = GpuIdentity;
  // Entries follow GpuIdentity's member order one for one, so the key order matches the struct.
  // pci_link_width here is a separate field from the one in GpuTopo.
  return json::record<T>(
      "GpuIdentity", 0, json::optional("pci_bus_id", &T::pci_bus_id),
      json::optional("pci_domain", &T::pci_domain), json::optional("pci_bus", &T::pci_bus),
      json::optional("pci_device", &T::pci_device),
      json::optional("pci_function", &T::pci_function), json::optional("pci_gen", &T::pci_gen),
      json::optional("pci_link_width", &T::pci_link_width),
      json::optional("driver_version", &T::driver_version),
      json::optional("nvml_version", &T::nvml_version),
      json::optional("cuda_driver_version", &T::cuda_driver_version),
      json::optional("device_id", &T::device_id), json::optional("subsystem_id", &T::subsystem_id),
      json::optional("board_id", &T::board_id), json::optional("numa_node", &T::numa_node));
}

constexpr auto json_fields(json::Tag<GpuHealth>) {
  using T = GpuHealth;
  // throttle_reasons is the only defaulted entry. It is a plain vector with no absent state; the
  // other ten entries are optional.
  return json::record<T>("GpuHealth", 0, json::optional("pstate", &T::pstate),
                         json::optional("power_cap_reason", &T::power_cap_reason),
                         json::defaulted("throttle_reasons", &T::throttle_reasons),
                         json::optional("ecc_mode", &T::ecc_mode),
                         json::optional("retired_pages", &T::retired_pages),
                         json::optional("last_xid", &T::last_xid),
                         json::optional("encoder_util_percent", &T::encoder_util_percent),
                         json::optional("decoder_util_percent", &T::decoder_util_percent),
                         json::optional("copy_util_percent", &T::copy_util_percent),
                         json::optional("bar1_total_bytes", &T::bar1_total_bytes),
                         json::optional("bar1_used_bytes", &T::bar1_used_bytes));
}

constexpr auto json_fields(json::Tag<NvLinkStats>) {
  using T = NvLinkStats;
  // link is required and comes first, hence 1. The three counters may each be missing on their
  // own.
  return json::record<T>(
      "NvLinkStats", 1, json::required("link", &T::link), json::optional("rx_bytes", &T::rx_bytes),
      json::optional("tx_bytes", &T::tx_bytes), json::optional("errors", &T::errors));
}

constexpr auto json_fields(json::Tag<NvLinkState>) {
  using T = NvLinkState;
  // links is a plain vector, so it is defaulted. Whether NvLink data exists at all is carried by
  // GpuStatus::nvlink being set.
  return json::record<T>("NvLinkState", 0, json::defaulted("links", &T::links));
}

constexpr auto json_fields(json::Tag<FabricLink>) {
  using T = FabricLink;
  // link and link_type lead the table and are both required, hence 2.
  return json::record<T>(
      "FabricLink", 2, json::required("link", &T::link), json::required("link_type", &T::link_type),
      json::optional("rx_bytes", &T::rx_bytes), json::optional("tx_bytes", &T::tx_bytes),
      json::optional("errors", &T::errors));
}

constexpr auto json_fields(json::Tag<GpuInstanceNode>) {
  using T = GpuInstanceNode;
  // id is the one required entry and comes first, hence 1.
  return json::record<T>("GpuInstanceNode", 1, json::required("id", &T::id),
                         json::optional("profile_id", &T::profile_id),
                         json::optional("placement", &T::placement));
}

constexpr auto json_fields(json::Tag<ComputeInstanceNode>) {
  using T = ComputeInstanceNode;
  // gpu_instance_id and id lead the table and are both required, hence 2.
  return json::record<T>("ComputeInstanceNode", 2,
                         json::required("gpu_instance_id", &T::gpu_instance_id),
                         json::required("id", &T::id), json::optional("profile_id", &T::profile_id),
                         json::optional("eng_profile_id", &T::eng_profile_id),
                         json::optional("placement", &T::placement));
}

constexpr auto json_fields(json::Tag<MigDeviceStatus>) {
  using T = MigDeviceStatus;
  // id is the only required entry. It is a string here, unlike the numeric ids of the instance
  // nodes.
  return json::record<T>(
      "MigDeviceStatus", 1, json::required("id", &T::id), json::optional("uuid", &T::uuid),
      json::optional("memory_total_bytes", &T::memory_total_bytes),
      json::optional("memory_used_bytes", &T::memory_used_bytes),
      json::optional("util_percent", &T::util_percent), json::optional("sm_count", &T::sm_count),
      json::optional("profile", &T::profile), json::optional("placement", &T::placement),
      json::optional("bar1_total_bytes", &T::bar1_total_bytes),
      json::optional("bar1_used_bytes", &T::bar1_used_bytes),
      json::optional("ecc_corrected", &T::ecc_corrected),
      json::optional("ecc_uncorrected", &T::ecc_uncorrected));
}

constexpr auto json_fields(json::Tag<MigTree>) {
  using T = MigTree;
  // Every entry is defaulted: two bools defaulting to false and three vectors that start empty.
  return json::record<T>("MigTree", 0, json::defaulted("supported", &T::supported),
                         json::defaulted("enabled", &T::enabled),
                         json::defaulted("gpu_instances", &T::gpu_instances),
                         json::defaulted("compute_instances", &T::compute_instances),
                         json::defaulted("devices", &T::devices));
}

constexpr auto json_fields(json::Tag<GpuStatus>) {
  using T = GpuStatus;
  // The required entries are gpu, which is second, and the two throttle flags at the end.
  // power_throttle is the 20th entry, which gives the 20.
  return json::record<T>(
      "GpuStatus", 20, json::optional("uuid", &T::uuid), json::required("gpu", &T::gpu),
      json::optional("vendor", &T::vendor), json::optional("capabilities", &T::capabilities),
      json::optional("identity", &T::identity), json::optional("topo", &T::topo),
      json::optional("health", &T::health), json::optional("nvlink", &T::nvlink),
      json::optional("fabric_links", &T::fabric_links), json::optional("mig_tree", &T::mig_tree),
      json::optional("temperature_celsius", &T::temperature_celsius),
      json::optional("power_watts", &T::power_watts),
      json::optional("util_percent", &T::util_percent),
      json::optional("memory_total_bytes", &T::memory_total_bytes),
      json::optional("memory_used_bytes", &T::memory_used_bytes),
      json::optional("fan_percent", &T::fan_percent),
      json::optional("clock_sm_mhz", &T::clock_sm_mhz),
      json::optional("clock_mem_mhz", &T::clock_mem_mhz),
      json::required("thermal_throttle", &T::thermal_throttle),
      json::required("power_throttle", &T::power_throttle));
}

constexpr auto json_fields(json::Tag<CollectorError>) {
  using T = CollectorError;
  // All three members are required: the collector's name, the message and the time.
  return json::record<T>("CollectorError", 3, json::required("collector", &T::collector),
                         json::required("message", &T::message),
                         json::required("unix_ms", &T::unix_ms));
}

// A dead sensor's NaN is written as null and read back as NaN.
constexpr auto json_fields(json::Tag<PackagePower>) {
  using T = PackagePower;
  // package and watts are both required and are the only entries, hence 2.
  return json::record<T>("PackagePower", 2, json::required("package", &T::package),
                         json::required<json::NullAsNaN>("watts", &T::watts));
}

constexpr auto json_fields(json::Tag<TemperatureReading>) {
  using T = TemperatureReading;
  // Mirrors PackagePower's table: a required sensor name, then a required reading that may be NaN.
  return json::record<T>("TemperatureReading", 2, json::required("sensor", &T::sensor),
                         json::required<json::NullAsNaN>("celsius", &T::celsius));
}

constexpr auto json_fields(json::Tag<StatusSnapshot>) {
  using T = StatusSnapshot;
  // The required entries are healthy, load_avg_1m, last_scrape_unix_ms, last_errors,
  // cpu_package_power_watts, cpu_temperatures and gpus. gpus is the 11th entry, hence 11. The four
  // degradation entries at the end are defaulted plain members.
  return json::record<T>("StatusSnapshot", 11, json::required("healthy", &T::healthy),
                         json::required("load_avg_1m", &T::load_avg_1m),
                         json::optional("load_avg_5m", &T::load_avg_5m),
                         json::optional("load_avg_15m", &T::load_avg_15m),
                         json::optional("uptime_seconds", &T::uptime_seconds),
                         json::required("last_scrape_unix_ms", &T::last_scrape_unix_ms),
                         json::required("last_errors", &T::last_errors),
                         json::optional("node_power_watts", &T::node_power_watts),
                         json::required("cpu_package_power_watts", &T::cpu_package_power_watts),
                         json::required("cpu_temperatures", &T::cpu_temperatures),
                         json::required("gpus", &T::gpus),
                         json::optional("cpu_cores", &T::cpu_cores),
                         json::optional("cpu_util_percent", &T::cpu_util_percent),
                         json::optional("mem_total_bytes", &T::mem_total_bytes),
                         json::optional("mem_used_bytes", &T::mem_used_bytes),
                         json::optional("mem_free_bytes", &T::mem_free_bytes),
                         json::optional("swap_used_bytes", &T::swap_used_bytes),
                         json::optional("disk_root_total_bytes", &T::disk_root_total_bytes),
                         json::optional("disk_root_used_bytes", &T::disk_root_used_bytes),
                         json::optional("disk_root_io_time_ms", &T::disk_root_io_time_ms),
                         json::optional("primary_nic", &T::primary_nic),
                         json::optional("net_rx_bytes_per_sec", &T::net_rx_bytes_per_sec),
                         json::optional("net_tx_bytes_per_sec", &T::net_tx_bytes_per_sec),
                         json::optional("net_drops_per_sec", &T::net_drops_per_sec),
                         json::optional("app_tokens_per_sec", &T::app_tokens_per_sec),
                         json::optional("app_tokens_per_watt", &T::app_tokens_per_watt),
                         json::defaulted("disk_degraded", &T::disk_degraded),
                         json::defaulted("network_degraded", &T::network_degraded),
                         json::defaulted("swap_degraded", &T::swap_degraded),
                         json::defaulted("degradation_score", &T::degradation_score));
}

}  // namespace agent_core::status
