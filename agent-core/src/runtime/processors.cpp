/*
 * Works out how many processors this process can use. It takes the smaller of the affinity mask
 * count and the cgroup CPU quota, read through HostReads, and never returns less than one.
 */
#include "runtime/processors.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "sys/cgroup_cpu.hpp"

namespace agent_core::runtime {

std::optional<unsigned> affinity_processors() {
  // The kernel refuses a mask smaller than its own; grow it for hosts past the static size.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    const int error = errno;
    CPU_FREE(set);
    // A zero count counts as unknown, not as zero processors.
    if (rc == 0) return count > 0 ? std::optional<unsigned>(count) : std::nullopt;
    if (error != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

unsigned usable_processors(std::optional<unsigned> affinity, std::optional<unsigned> quota) {
  std::optional<unsigned> count = affinity;
  // For example, affinity 8 with quota 2 gives 2, and unknown affinity with quota 3 gives 3.
  if (quota) count = count ? std::min(*count, *quota) : *quota;
  return std::max(count.value_or(std::thread::hardware_concurrency()), 1u);
}

unsigned usable_processors(HostReads& reads, const sys::HostPaths& paths) {
  auto quota = reads.run_now(
      [paths](sys::FileReader& files) { return sys::cgroup_cpu_limit(paths, files); });
  // A failed read, such as one past its deadline, counts as no quota.
  return usable_processors(affinity_processors(), quota.ok() ? *quota : std::nullopt);
}

unsigned usable_processors(const sys::HostPaths& paths) {
  HostReads reads;
  return usable_processors(reads, paths);
}

}  // namespace agent_core::runtime
