/*
 * Reads the MIG layout of one GPU into a tree, then writes that tree into the MIG metric families.
 * read_tree checks the MIG mode, and MigProbe walks every slot up to the library's maximum count,
 * collecting GPU instances, compute instances and devices. finish must run after the last slot,
 * because it moves the GPU instances into the tree. export_mig then sets info gauges per instance,
 * and per-device gauges and ECC counter growth, each repeated under a Kubernetes resource label
 * when a prefix is given.
 */
#include "collectors/gpu_mig.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "metrics/registry.hpp"
#include "nvml/library.hpp"
#include "text/format.hpp"

namespace agent_core::collectors {

namespace nv = agent_core::nvml;

namespace {

// Example: start 2, size 4 gives "2:slice4".
std::string placement_text(unsigned start, unsigned size) {
  return std::to_string(start) + ":slice" + std::to_string(size);
}

// Walks the MIG device slots of one GPU into `tree`. Several MIG devices share a GPU instance
// and a compute instance: each instance is read once, from the first device that names it.
class MigProbe {
 public:
  MigProbe(const nv::MigLibrary::Calls& m, nvmlDevice_t device, status::MigTree& tree)
      : m_(m), device_(device), tree_(tree) {}

  void read_slot(unsigned int slot) {
    nvmlDevice_t mig = nullptr;
    // A slot whose handle cannot be obtained adds nothing to the tree.
    if (m_.nvmlDeviceGetMigDeviceHandleByIndex(device_, slot, &mig) != nv::kSuccess) return;
    nvmlDevice_t parent = nullptr;
    (void)m_.nvmlDeviceGetDeviceHandleFromMigDeviceHandle(mig, &parent);
    char buffer[nv::kUuidBufferSize] = {};
    (void)m_.nvmlDeviceGetUUID(mig, buffer, nv::kUuidBufferSize);
    // A UUID that comes out empty makes read_device name the device by its slot instead.
    std::string uuid = text::sanitize_utf8(nv::text_from_buffer(buffer, sizeof buffer));
    // Both ids stay 0 when their calls fail, and 0 is treated as no instance, so no lookup runs
    // for it.
    unsigned int gi = 0, ci = 0;
    (void)m_.nvmlDeviceGetGpuInstanceId(mig, &gi);
    (void)m_.nvmlDeviceGetComputeInstanceId(mig, &ci);
    // A GPU instance whose read failed is not in gi_nodes_, so the next device naming it retries
    // it. It must be read before its compute instance, which needs its handle from gi_handles_.
    if (gi != 0 && gi_nodes_.find(gi) == gi_nodes_.end()) read_gpu_instance(gi);
    // Keyed by the pair, so equal compute ids under different GPU instances are separate entries.
    if (ci != 0 && ci_seen_.find({gi, ci}) == ci_seen_.end()) read_compute_instance(gi, ci);
    // The device is appended even when its instances could not be read.
    tree_.devices.push_back(read_device(mig, slot, uuid, gi));
  }

  // The GPU instances in id order, after the last slot.
  void finish() {
    // std::map iterates in ascending id order. The nodes are moved out, so this runs once.
    for (auto& [id, node] : gi_nodes_) tree_.gpu_instances.push_back(std::move(node));
  }

 private:
  void read_gpu_instance(unsigned int gi) {
    nvmlGpuInstance_t instance = nullptr;
    if (m_.nvmlDeviceGetGpuInstanceById(device_, gi, &instance) != nv::kSuccess) return;
    // The handle is kept before GetInfo, so compute instances stay reachable even if the info call
    // fails. info then stays zeroed, giving profile 0 and placement "0:slice0".
    gi_handles_[gi] = instance;
    nvmlGpuInstanceInfo_t info{};
    (void)m_.nvmlGpuInstanceGetInfo(instance, &info);
    status::GpuInstanceNode node;
    node.id = gi;
    node.profile_id = info.profileId;
    node.placement = placement_text(info.placement.start, info.placement.size);
    gi_nodes_.emplace(gi, std::move(node));
  }

  // Only within a GPU instance that could be read.
  void read_compute_instance(unsigned int gi, unsigned int ci) {
    auto handle = gi_handles_.find(gi);
    if (handle == gi_handles_.end()) return;
    nvmlComputeInstance_t compute = nullptr;
    if (m_.nvmlGpuInstanceGetComputeInstanceById(handle->second, ci, &compute) != nv::kSuccess)
      return;
    nvmlComputeInstanceInfo_t info{};
    (void)m_.nvmlComputeInstanceGetInfo_v2(compute, &info);
    status::ComputeInstanceNode node;
    node.gpu_instance_id = gi;
    node.id = ci;
    node.profile_id = info.profileId;
    node.placement = placement_text(info.placement.start, info.placement.size);
    tree_.compute_instances.push_back(std::move(node));
    // Marked seen only on success, so a failed pair is retried by the next device naming it.
    ci_seen_.insert({gi, ci});
  }

  status::MigDeviceStatus read_device(nvmlDevice_t mig, unsigned int slot, const std::string& uuid,
                                      unsigned int gi) const {
    status::MigDeviceStatus device;
    // Example: slot 3 with an empty UUID gets id "mig3" and no uuid field.
    device.id = uuid.empty() ? "mig" + std::to_string(slot) : uuid;
    if (!uuid.empty()) device.uuid = uuid;
    nvmlMemory_t memory{};
    // Each reading is left unset when its call fails, so export_device skips it rather than
    // writing 0.
    if (m_.nvmlDeviceGetMemoryInfo(mig, &memory) == nv::kSuccess) {
      device.memory_total_bytes = memory.total;
      device.memory_used_bytes = memory.used;
    }
    nvmlUtilization_t util{};
    if (m_.nvmlDeviceGetUtilizationRates(mig, &util) == nv::kSuccess)
      device.util_percent = util.gpu;
    nvmlBAR1Memory_t bar1{};
    if (m_.nvmlDeviceGetBAR1MemoryInfo(mig, &bar1) == nv::kSuccess) {
      device.bar1_total_bytes = bar1.bar1Total;
      device.bar1_used_bytes = bar1.bar1Used;
    }
    unsigned long long ecc = 0;
    if (m_.nvmlDeviceGetTotalEccErrors(mig, nv::kMemoryErrorCorrected, nv::kVolatileEcc, &ecc) ==
        nv::kSuccess)
      device.ecc_corrected = ecc;
    if (m_.nvmlDeviceGetTotalEccErrors(mig, nv::kMemoryErrorUncorrected, nv::kVolatileEcc, &ecc) ==
        nv::kSuccess)
      device.ecc_uncorrected = ecc;
    auto node = gi_nodes_.find(gi);
    if (node != gi_nodes_.end()) {
      // A device without a readable GPU instance gets no profile and placement "gi<id>", e.g.
      // "gi0" when the id call failed.
      device.profile = std::to_string(node->second.profile_id.value_or(0));
      device.placement = node->second.placement;
    } else {
      device.placement = "gi" + std::to_string(gi);
    }
    return device;
  }

  const nv::MigLibrary::Calls& m_;
  nvmlDevice_t device_;
  status::MigTree& tree_;
  std::map<unsigned int, nvmlGpuInstance_t> gi_handles_;
  std::map<unsigned int, status::GpuInstanceNode> gi_nodes_;
  std::set<std::pair<unsigned int, unsigned int>> ci_seen_;
};

void export_device(metrics::MetricsRegistry& r, const MigParent& gpu,
                   const status::MigDeviceStatus& device, GrowthTracker<std::string>& ecc_totals) {
  std::optional<std::string> k8s_label;
  // Dots in the profile become dashes. Example: prefix "p" and profile "7" give "p/mig-7", and a
  // device without a profile gives "p/mig-generic".
  if (gpu.resource_prefix) {
    std::string profile = device.profile.value_or("generic");
    std::replace(profile.begin(), profile.end(), '.', '-');
    k8s_label = std::string(*gpu.resource_prefix) + "/mig-" + profile;
  }
  auto set_gauge = [&](auto& family, double v) {
    family.with({gpu.uuid, gpu.index, device.id}).set(v);
    // MIG devices of one GPU sharing a profile write the same labelled series, so the last one
    // written wins.
    if (k8s_label) family.with({gpu.uuid, gpu.index, *k8s_label}).set(v);
  };
  auto add_growth = [&](auto& family, const char* counter, uint64_t total) {
    // Example: index "0", id "mig3" gives key "0:mig3:corrected". The first reading of a key grows
    // by the whole total, and a fallen total adds 0.
    std::string key = std::string(gpu.index) + ":" + device.id + ":" + counter;
    uint64_t growth = ecc_totals.update(key, total).amount;
    family.with({gpu.uuid, gpu.index, device.id}).inc_by(growth);
    if (k8s_label) family.with({gpu.uuid, gpu.index, *k8s_label}).inc_by(growth);
  };
  if (device.util_percent) set_gauge(r.mig_utilization_percent, *device.util_percent);
  if (device.memory_total_bytes)
    set_gauge(r.mig_memory_total_bytes, static_cast<double>(*device.memory_total_bytes));
  if (device.memory_used_bytes)
    set_gauge(r.mig_memory_used_bytes, static_cast<double>(*device.memory_used_bytes));
  if (device.ecc_corrected)
    add_growth(r.mig_ecc_corrected_total, "corrected", *device.ecc_corrected);
  if (device.ecc_uncorrected)
    add_growth(r.mig_ecc_uncorrected_total, "uncorrected", *device.ecc_uncorrected);
  // BAR1 is written only when both halves were read.
  if (device.bar1_total_bytes && device.bar1_used_bytes) {
    set_gauge(r.mig_bar1_total_bytes, static_cast<double>(*device.bar1_total_bytes));
    set_gauge(r.mig_bar1_used_bytes, static_cast<double>(*device.bar1_used_bytes));
  }
  r.mig_info
      .with({gpu.uuid, gpu.index, device.id, device.profile.value_or(""),
             device.placement.value_or("")})
      .set(1);
}

status::MigTree read_tree(const nv::MigLibrary::Calls& m, nvmlDevice_t device) {
  status::MigTree tree;
  unsigned int current = 0, pending = 0;
  // supported means only that the mode query succeeded. Any mode other than enabled returns the
  // tree with no instances.
  tree.supported = m.nvmlDeviceGetMigMode(device, &current, &pending) == nv::kSuccess;
  if (!tree.supported || current != nv::kMigEnabled) return tree;
  tree.enabled = true;
  unsigned int max_count = 0;
  (void)m.nvmlDeviceGetMaxMigDeviceCount(device, &max_count);
  MigProbe probe(m, device, tree);
  for (unsigned int slot = 0; slot < max_count; ++slot) probe.read_slot(slot);
  probe.finish();
  return tree;
}

}  // namespace

std::optional<status::MigTree> probe_mig(const std::string& library_path,
                                         nv::ResidentNames& resident, nvmlDevice_t device,
                                         runtime::CallWatch& watch) {
  auto opened = nv::MigLibrary::open(library_path, watch, &resident);
  // A library that fails to open yields no tree, not one with supported false.
  if (!opened.ok()) return std::nullopt;
  status::MigTree tree = read_tree(opened->calls(watch), device);
  opened->close(watch);
  return tree;
}

void export_mig(metrics::MetricsRegistry& r, const MigParent& gpu, const status::MigTree& tree,
                GrowthTracker<std::string>& ecc_totals) {
  // Both flags are written even when the lists are empty.
  r.gpu_mig_enabled.with({gpu.uuid, gpu.index}).set(tree.enabled ? 1 : 0);
  for (const status::GpuInstanceNode& gi : tree.gpu_instances) {
    std::string id = std::to_string(gi.id);
    std::string profile = gi.profile_id ? std::to_string(*gi.profile_id) : std::string();
    r.mig_gpu_instance_info.with({gpu.uuid, gpu.index, id, profile, gi.placement.value_or("")})
        .set(1);
  }
  for (const status::ComputeInstanceNode& ci : tree.compute_instances) {
    std::string gi = std::to_string(ci.gpu_instance_id);
    std::string id = std::to_string(ci.id);
    std::string profile = ci.profile_id ? std::to_string(*ci.profile_id) : std::string();
    // The sixth label is always written empty.
    r.mig_compute_instance_info
        .with({gpu.uuid, gpu.index, gi, id, profile, "", ci.placement.value_or("")})
        .set(1);
  }
  for (const status::MigDeviceStatus& device : tree.devices)
    export_device(r, gpu, device, ecc_totals);
  r.gpu_mig_supported.with({gpu.uuid, gpu.index}).set(tree.supported ? 1 : 0);
}

}  // namespace agent_core::collectors
