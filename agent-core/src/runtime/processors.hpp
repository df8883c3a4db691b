#pragma once
// How many processors the process may run on: the smaller of its affinity mask and its cgroup's
// CPU quota, so that a pinned agent or one in a CPU-limited container starts as many run-time
// workers as it can actually use.
#include <optional>

#include "runtime/host_reads.hpp"
#include "sys/host_paths.hpp"

namespace agent_core::runtime {

// The processors in the calling thread's affinity mask; nothing when it cannot be read.
std::optional<unsigned> affinity_processors();

// min(affinity, cgroup quota), at least 1; either may be unknown. With neither, the count the
// standard library reports (itself at least 1).
unsigned usable_processors(std::optional<unsigned> affinity, std::optional<unsigned> quota);

// The run time's worker count for this process. The quota is read through `reads`: one whose
// files do not answer by the deadline counts as unknown, so the start never waits longer.
unsigned usable_processors(HostReads& reads, const sys::HostPaths& paths = {});
// The same through host reads of its own, at the usual deadline.
unsigned usable_processors(const sys::HostPaths& paths = {});

}  // namespace agent_core::runtime
