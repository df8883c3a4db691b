#pragma once
// The NUMA node files under <sys>/devices/system/node: the node list, each node's CPU list
// and its row of the distance matrix.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/file_reader.hpp"
#include "sys/host_paths.hpp"

namespace agent_core::sys {

// The highest CPU index a cpulist item may name, and the most indices one list expands to:
// a corrupt file cannot make the expansion run away.
inline constexpr uint64_t kMaxCpuIndex = 65535;
inline constexpr std::size_t kMaxCpuListEntries = 65536;

// "0-3,8-11" style lists, ranges expanded in file order. Items that do not parse, ranges whose
// start is past their end and items naming a CPU past kMaxCpuIndex add nothing; once the list
// holds kMaxCpuListEntries indices further items are dropped.
std::vector<uint64_t> parse_cpulist(std::string_view text);

// One value per white-space separated field, by position; fields that are not real numbers are
// nothing at their position.
std::vector<std::optional<double>> parse_distance_row(std::string_view text);

// The node id of a directory entry name: "node1" gives "1", "nodenode2" gives "2", "node"
// gives "". Nothing for names shorter than four bytes or not starting with "node".
std::optional<std::string> numa_node_id(std::string_view entry_name);

struct NumaNodeFiles {
  std::string id;
  std::string meminfo_path;
  std::vector<uint64_t> cpus;
  std::optional<std::string> distance_path;
};

// The node each position of a distance row stands for: the kernel writes one field per node,
// in the order of the nodes' numbers. The ids of `nodes` that are numbers, in that order; an id
// that is not one (the bare "node" directory) names no target.
std::vector<std::string> distance_targets(const std::vector<NumaNodeFiles>& nodes);

// The directory whose entries are the nodes, listed in natural order of the names.
std::string numa_node_dir(const HostPaths& paths);

// The node of one entry of that directory, from the files of that entry alone: nothing for an
// entry that is not a node or has no meminfo file; an unreadable cpulist gives no CPUs.
std::optional<NumaNodeFiles> read_numa_node(const std::string& dir, const std::string& entry,
                                            FileReader& files);

}  // namespace agent_core::sys
