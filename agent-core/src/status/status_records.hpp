/*
 * Plain value structs for one node status. StatusSnapshot at the top holds lists of collector
 * errors, CPU package powers, temperature readings and GpuStatus entries. Each GpuStatus nests
 * optional identity, topology, health, link and MIG records. A std::optional member marks a
 * reading that can be missing, while plain members carry in-class defaults. Every struct has a
 * defaulted operator== that compares all members in declaration order.
 */
#pragma once
// The records of the node status: the snapshot that the status routes serve and the client
// reads back, and every record nested in it. Plain values; their JSON form lives in
// status_json.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace agent_core::status {

// Unknown is an enumerator of its own, distinct from GpuStatus::vendor being empty.
enum class GpuVendor { Nvidia, Amd, Intel, Unknown };

enum class FabricLinkType { NvLink, InfinityFabric, XeLink, Pcie };

struct GpuCapabilities {
  bool mig = false;
  bool sriov = false;
  bool mcm_tiles = false;
  bool operator==(const GpuCapabilities&) const = default;
};

struct GpuTopo {
  std::optional<uint32_t> pci_link_gen;
  std::optional<uint32_t> pci_link_width;
  bool operator==(const GpuTopo&) const = default;
};

struct GpuIdentity {
  std::optional<std::string> pci_bus_id;
  std::optional<uint32_t> pci_domain;
  std::optional<uint32_t> pci_bus;
  std::optional<uint32_t> pci_device;
  std::optional<uint32_t> pci_function;
  std::optional<uint32_t> pci_gen;
  std::optional<uint32_t> pci_link_width;
  std::optional<std::string> driver_version;
  std::optional<std::string> nvml_version;
  std::optional<int32_t> cuda_driver_version;
  std::optional<uint32_t> device_id;
  std::optional<uint32_t> subsystem_id;
  std::optional<uint32_t> board_id;
  std::optional<int32_t> numa_node;
  bool operator==(const GpuIdentity&) const = default;
};

struct GpuHealth {
  std::optional<uint32_t> pstate;
  std::optional<std::string> power_cap_reason;
  // A plain vector: having no reasons just means it is empty, unlike the optional members around
  // it.
  std::vector<std::string> throttle_reasons;
  std::optional<std::string> ecc_mode;
  std::optional<uint64_t> retired_pages;
  std::optional<int32_t> last_xid;
  std::optional<double> encoder_util_percent;
  std::optional<double> decoder_util_percent;
  std::optional<double> copy_util_percent;
  std::optional<uint64_t> bar1_total_bytes;
  std::optional<uint64_t> bar1_used_bytes;
  bool operator==(const GpuHealth&) const = default;
};

struct NvLinkStats {
  uint32_t link = 0;
  std::optional<uint64_t> rx_bytes;
  std::optional<uint64_t> tx_bytes;
  std::optional<uint64_t> errors;
  bool operator==(const NvLinkStats&) const = default;
};

struct NvLinkState {
  std::vector<NvLinkStats> links;
  bool operator==(const NvLinkState&) const = default;
};

struct FabricLink {
  uint32_t link = 0;
  // Defaults to NvLink, the first enumerator, when it is not set.
  FabricLinkType link_type = FabricLinkType::NvLink;
  std::optional<uint64_t> rx_bytes;
  std::optional<uint64_t> tx_bytes;
  std::optional<uint64_t> errors;
  bool operator==(const FabricLink&) const = default;
};

struct GpuInstanceNode {
  uint32_t id = 0;
  std::optional<uint32_t> profile_id;
  std::optional<std::string> placement;
  bool operator==(const GpuInstanceNode&) const = default;
};

struct ComputeInstanceNode {
  uint32_t gpu_instance_id = 0;
  uint32_t id = 0;
  std::optional<uint32_t> profile_id;
  std::optional<uint32_t> eng_profile_id;
  std::optional<std::string> placement;
  bool operator==(const ComputeInstanceNode&) const = default;
};

struct MigDeviceStatus {
  // A string, unlike the numeric ids of GpuInstanceNode and ComputeInstanceNode.
  std::string id;
  std::optional<std::string> uuid;
  std::optional<uint64_t> memory_total_bytes;
  std::optional<uint64_t> memory_used_bytes;
  std::optional<uint32_t> util_percent;
  std::optional<uint32_t> sm_count;
  std::optional<std::string> profile;
  std::optional<std::string> placement;
  std::optional<uint64_t> bar1_total_bytes;
  std::optional<uint64_t> bar1_used_bytes;
  std::optional<uint64_t> ecc_corrected;
  std::optional<uint64_t> ecc_uncorrected;
  bool operator==(const MigDeviceStatus&) const = default;
};

struct MigTree {
  bool supported = false;
  bool enabled = false;
  std::vector<GpuInstanceNode> gpu_instances;
  std::vector<ComputeInstanceNode> compute_instances;
  std::vector<MigDeviceStatus> devices;
  bool operator==(const MigTree&) const = default;
};

struct GpuStatus {
  std::optional<std::string> uuid;
  std::string gpu;
  std::optional<GpuVendor> vendor;
  std::optional<GpuCapabilities> capabilities;
  std::optional<GpuIdentity> identity;
  std::optional<GpuTopo> topo;
  std::optional<GpuHealth> health;
  std::optional<NvLinkState> nvlink;
  // An absent list and an empty list are distinct values.
  std::optional<std::vector<FabricLink>> fabric_links;
  std::optional<MigTree> mig_tree;
  std::optional<double> temperature_celsius;
  std::optional<double> power_watts;
  std::optional<double> util_percent;
  // These byte counts are held as double, so values past 2^53 lose exactness. StatusSnapshot's
  // memory fields use uint64_t instead.
  std::optional<double> memory_total_bytes;
  std::optional<double> memory_used_bytes;
  std::optional<double> fan_percent;
  std::optional<double> clock_sm_mhz;
  std::optional<double> clock_mem_mhz;
  // Plain bools: a GPU with no throttle data reads as not throttling.
  bool thermal_throttle = false;
  bool power_throttle = false;
  bool operator==(const GpuStatus&) const = default;
};

// One failed collection: the collector's short name, the error's long form, the tick's start.
struct CollectorError {
  std::string collector;
  std::string message;
  uint64_t unix_ms = 0;
  bool operator==(const CollectorError&) const = default;
};

struct PackagePower {
  std::string package;
  double watts = 0.0;
  // watts can be NaN for a dead sensor. The defaulted operator== then finds such a record unequal
  // even to a copy of itself, since NaN never compares equal.
  bool operator==(const PackagePower&) const = default;
};

// A sensor without a reading carries NaN.
struct TemperatureReading {
  std::string sensor;
  double celsius = 0.0;
  // With celsius NaN, operator== is false even against a copy, because NaN never equals itself.
  bool operator==(const TemperatureReading&) const = default;
};

// The point-in-time copy of the node status, in document order.
struct StatusSnapshot {
  // Defaults to false, so a default-constructed snapshot reports unhealthy.
  bool healthy = false;
  double load_avg_1m = 0.0;
  std::optional<double> load_avg_5m;
  std::optional<double> load_avg_15m;
  std::optional<uint64_t> uptime_seconds;
  uint64_t last_scrape_unix_ms = 0;
  std::vector<CollectorError> last_errors;
  std::optional<double> node_power_watts;
  std::vector<PackagePower> cpu_package_power_watts;
  std::vector<TemperatureReading> cpu_temperatures;
  std::vector<GpuStatus> gpus;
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
  std::optional<double> app_tokens_per_watt;
  bool disk_degraded = false;
  bool network_degraded = false;
  bool swap_degraded = false;
  uint64_t degradation_score = 0;
  bool operator==(const StatusSnapshot&) const = default;
};

}  // namespace agent_core::status
