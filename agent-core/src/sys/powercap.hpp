#pragma once
// RAPL energy zones under "<sys>/class/powercap": each zone directory holds a cumulative
// "energy_uj" counter that wraps at "max_energy_range_uj".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sys/file_reader.hpp"
#include "sys/host_paths.hpp"

namespace agent_core::sys {

struct RaplZoneFiles {
  std::string name;  // the zone's "name" file, else its directory name; trimmed, valid UTF-8
  std::string energy_path;
  std::string max_energy_range_path;
};

// The directory whose entries are the zones: listed in natural order of the names, top-level
// zones and subzones alike.
std::string powercap_dir(const HostPaths& paths);

// The zone of one entry of that directory, from the files of that entry alone; nothing when it
// lacks either counter file (the control-type entry has none).
std::optional<RaplZoneFiles> read_rapl_zone(const std::string& dir, const std::string& entry,
                                            FileReader& files);

// Microjoules used between two readings. A current value below the previous one means the
// counter wrapped at max_range: then the used energy is max_range - (prev - cur), or 0 when
// the range is unknown or too small to explain the drop.
uint64_t rapl_energy_delta(uint64_t prev, uint64_t cur, std::optional<uint64_t> max_range);

}  // namespace agent_core::sys
