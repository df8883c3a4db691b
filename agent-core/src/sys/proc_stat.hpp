#pragma once
// Readers of /proc/stat: the aggregate CPU times with the interrupt and context-switch totals,
// and the per-CPU times of the "cpuN" lines.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace agent_core::sys {

// One reading of the aggregate line "cpu " (clock ticks since boot) and the "intr " and
// "ctxt " totals; nothing where the file has no value (no such line, no steal column).
struct CpuStat {
  std::optional<uint64_t> user;
  std::optional<uint64_t> nice;
  std::optional<uint64_t> system;
  std::optional<uint64_t> idle;
  std::optional<uint64_t> iowait;
  std::optional<uint64_t> irq;
  std::optional<uint64_t> softirq;
  std::optional<uint64_t> steal;
  std::optional<uint64_t> intr;
  std::optional<uint64_t> ctxt;
  bool operator==(const CpuStat&) const = default;
};

// Strict: an invalid number in any field that is read makes the whole reading nothing, so a
// corrupt file never feeds a counter.
std::optional<CpuStat> parse_proc_stat(std::string_view text);

// The cumulative times of one logical CPU, from its "cpuN" line.
struct CpuTimes {
  uint64_t index = 0;  // N of "cpuN", the kernel's CPU number
  uint64_t busy = 0;   // everything but idle and iowait
  uint64_t total = 0;  // busy + idle + iowait
  bool operator==(const CpuTimes&) const = default;
};

// Every "cpuN" line, sorted by kernel CPU number (a repeated number keeps its last line); guest
// times are not added since the kernel already counts them in user and nice. Strict as above:
// a line with an invalid number, or with fewer than four times, makes the reading nothing.
std::optional<std::vector<CpuTimes>> parse_per_cpu_times(std::string_view text);

}  // namespace agent_core::sys
