#include "runtime/processors.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "sys/io_lines.hpp"

namespace agent_core::runtime {

std::optional<std::string> parse_cgroup_v2_path(std::string_view proc_self_cgroup) {
  constexpr std::string_view kPrefix = "0::";
  std::string_view rest = proc_self_cgroup;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.substr(0, kPrefix.size()) != kPrefix) continue;
    std::string_view path = line.substr(kPrefix.size());
    // Outside its cgroup namespace the path climbs with ".."; no level of it is ours to read.
    if (path.empty() || path.front() != '/' || path.find("/..") != std::string_view::npos)
      return std::nullopt;
    return std::string(path);
  }
  return std::nullopt;
}

std::optional<unsigned> parse_cpu_max(std::string_view text) {
  std::vector<std::string_view> fields;
  sys::io::split_fields(text, fields);
  if (fields.size() != 2) return std::nullopt;
  if (fields[0] == "max") return std::nullopt;
  auto quota = sys::io::parse_kernel_u64(fields[0]);
  auto period = sys::io::parse_kernel_u64(fields[1]);
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  const uint64_t whole = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::min<uint64_t>(whole, std::numeric_limits<unsigned>::max()));
}

std::optional<unsigned> cgroup_cpu_limit(const sys::HostPaths& paths, sys::FileReader& files) {
  auto membership = files.read_file(paths.proc_file("self/cgroup"));
  if (!membership) return std::nullopt;
  auto path = parse_cgroup_v2_path(*membership);
  if (!path) return std::nullopt;
  // A parent's quota bounds every child, so the tightest level on the way up wins.
  std::optional<unsigned> limit;
  std::string level = *path;
  for (;;) {
    while (level.size() > 1 && level.back() == '/') level.pop_back();
    const std::string dir = paths.sys_file("fs/cgroup") + (level == "/" ? "" : level);
    if (auto text = files.read_file(dir + "/cpu.max")) {
      if (auto cpus = parse_cpu_max(*text)) limit = limit ? std::min(*limit, *cpus) : *cpus;
    }
    if (level == "/") break;
    level.erase(level.rfind('/') == 0 ? 1 : level.rfind('/'));
  }
  return limit;
}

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
    if (rc == 0) return count > 0 ? std::optional<unsigned>(count) : std::nullopt;
    if (error != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

unsigned usable_processors(std::optional<unsigned> affinity, std::optional<unsigned> quota) {
  std::optional<unsigned> count = affinity;
  if (quota) count = count ? std::min(*count, *quota) : *quota;
  return std::max(count.value_or(std::thread::hardware_concurrency()), 1u);
}

unsigned usable_processors(sys::HostReads& reads, const sys::HostPaths& paths) {
  auto quota =
      reads.run_now([paths](sys::FileReader& files) { return cgroup_cpu_limit(paths, files); });
  return usable_processors(affinity_processors(), quota.ok() ? *quota : std::nullopt);
}

unsigned usable_processors(const sys::HostPaths& paths) {
  sys::HostReads reads;
  return usable_processors(reads, paths);
}

}  // namespace agent_core::runtime
