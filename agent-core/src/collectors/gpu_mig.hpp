#pragma once
// The MIG view of one physical GPU, in two halves: probing reads its layout through the MIG
// library into a tree, exporting writes the tree into the MIG families.
#include <optional>
#include <string>
#include <string_view>

#include "collectors/counter_growth.hpp"
#include "nvml/types.hpp"
#include "status/status_records.hpp"

namespace agent_core::metrics {
class MetricsRegistry;
}
namespace agent_core::runtime {
class CallWatch;
}
namespace agent_core::nvml {
struct ResidentNames;
}

namespace agent_core::collectors {

// Opens the MIG library for this probe only and closes it before returning; the open, each of
// its calls and the close are announced to `watch`. The library itself stays loaded (its name in
// `resident`), so the probes after the first touch no file. Nothing when the library or one of
// its functions is missing: the device then has no MIG view at all.
std::optional<status::MigTree> probe_mig(const std::string& library_path,
                                         nvml::ResidentNames& resident, nvmlDevice_t device,
                                         runtime::CallWatch& watch);

// The parent GPU, as the MIG families name it.
struct MigParent {
  std::string_view uuid;
  std::string_view index;
  // Kubernetes mode only: each MIG device's readings are also written under
  // "<prefix>/mig-<profile>".
  std::optional<std::string_view> resource_prefix;
};

// The ECC counters grow by what the library's totals grew; `ecc_totals` keeps those totals,
// keyed "<gpu index>:<mig id>:<counter>", from one collection to the next.
void export_mig(metrics::MetricsRegistry& r, const MigParent& gpu, const status::MigTree& tree,
                GrowthTracker<std::string>& ecc_totals);

}  // namespace agent_core::collectors
