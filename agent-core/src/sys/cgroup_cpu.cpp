/*
 * Finds the process's CPU quota. It takes the cgroup v2 path from /proc/self/cgroup, reads each
 * cpu.max from that cgroup up to the root, and keeps the smallest whole-processor limit.
 */
#include "sys/cgroup_cpu.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "sys/io_lines.hpp"

namespace agent_core::sys {

std::optional<std::string> parse_cgroup_v2_path(std::string_view proc_self_cgroup) {
  constexpr std::string_view kPrefix = "0::";
  std::string_view rest = proc_self_cgroup;
  while (!rest.empty()) {
    // A last line with no newline ends at the end of the text. The next step then empties rest
    // instead of skipping past its end.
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
  io::split_fields(text, fields);
  if (fields.size() != 2) return std::nullopt;
  if (fields[0] == "max") return std::nullopt;
  auto quota = io::parse_kernel_u64(fields[0]);
  auto period = io::parse_kernel_u64(fields[1]);
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  // Quota over period, rounded up. For example, 150000 over 100000 is 1, plus 1 for the remainder,
  // giving 2 processors.
  const uint64_t whole = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  // Clamped so that a huge quota cannot wrap around.
  return static_cast<unsigned>(std::min<uint64_t>(whole, std::numeric_limits<unsigned>::max()));
}

std::optional<unsigned> cgroup_cpu_limit(const HostPaths& paths, FileReader& files) {
  auto membership = files.read_file(paths.proc_file("self/cgroup"));
  if (!membership) return std::nullopt;
  auto path = parse_cgroup_v2_path(*membership);
  if (!path) return std::nullopt;
  // A parent's quota bounds every child, so the tightest level on the way up wins.
  std::optional<unsigned> limit;
  std::string level = *path;
  for (;;) {
    while (level.size() > 1 && level.back() == '/') level.pop_back();
    // At the root level, cpu.max is read directly under fs/cgroup.
    const std::string dir = paths.sys_file("fs/cgroup") + (level == "/" ? "" : level);
    if (auto text = files.read_file(dir + "/cpu.max")) {
      if (auto cpus = parse_cpu_max(*text)) limit = limit ? std::min(*limit, *cpus) : *cpus;
    }
    if (level == "/") break;
    // Drops the last path component: "/a/b" becomes "/a", and "/a", whose only slash is at 0,
    // becomes "/".
    level.erase(level.rfind('/') == 0 ? 1 : level.rfind('/'));
  }
  return limit;
}

}  // namespace agent_core::sys
