#pragma once
// The process's cgroup CPU quota as whole processors: its cgroup v2 membership, each level's
// cpu.max, and the tightest quota on the way up the tree.
#include <optional>
#include <string>
#include <string_view>

#include "sys/file_reader.hpp"
#include "sys/host_paths.hpp"

namespace agent_core::sys {

// The process's cgroup v2 path (the "0::/path" line of /proc/self/cgroup); nothing without one.
std::optional<std::string> parse_cgroup_v2_path(std::string_view proc_self_cgroup);

// A cpu.max file ("QUOTA PERIOD", or "max PERIOD" without a limit) as whole processors, the
// quota rounded up; nothing when unlimited or unreadable as such.
std::optional<unsigned> parse_cpu_max(std::string_view text);

// The smallest quota on the way from the process's cgroup up to the root of the cgroup tree
// under `paths.sys`/fs/cgroup; nothing when no level sets one.
std::optional<unsigned> cgroup_cpu_limit(const HostPaths& paths, FileReader& files);

}  // namespace agent_core::sys
