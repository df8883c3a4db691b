#pragma once
// How many processors the process may run on: the smaller of its affinity mask and its cgroup's
// CPU quota, so that a pinned agent or one in a CPU-limited container starts as many run-time
// workers as it can actually use.
#include <optional>
#include <string>
#include <string_view>

#include "sys/file_reader.hpp"
#include "sys/host_paths.hpp"
#include "sys/host_reads.hpp"

namespace agent_core::runtime {

// The process's cgroup v2 path (the "0::/path" line of /proc/self/cgroup); nothing without one.
std::optional<std::string> parse_cgroup_v2_path(std::string_view proc_self_cgroup);

// A cpu.max file ("QUOTA PERIOD", or "max PERIOD" without a limit) as whole processors, the
// quota rounded up; nothing when unlimited or unreadable as such.
std::optional<unsigned> parse_cpu_max(std::string_view text);

// The smallest quota on the way from the process's cgroup up to the root of the cgroup tree
// under `paths.sys`/fs/cgroup; nothing when no level sets one.
std::optional<unsigned> cgroup_cpu_limit(const sys::HostPaths& paths, sys::FileReader& files);

// The processors in the calling thread's affinity mask; nothing when it cannot be read.
std::optional<unsigned> affinity_processors();

// min(affinity, cgroup quota), at least 1; either may be unknown. With neither, the count the
// standard library reports (itself at least 1).
unsigned usable_processors(std::optional<unsigned> affinity, std::optional<unsigned> quota);

// The run time's worker count for this process. The quota is read through `reads`: one whose
// files do not answer by the deadline counts as unknown, so the start never waits longer.
unsigned usable_processors(sys::HostReads& reads, const sys::HostPaths& paths = {});
// The same through host reads of its own, at the usual deadline.
unsigned usable_processors(const sys::HostPaths& paths = {});

}  // namespace agent_core::runtime
