#pragma once
// The system-information facility of the CPU, NUMA and memory collectors: per-CPU usage
// between the two latest refreshes, CPU frequency, load averages, uptime and memory figures,
// all read from the host roots through the reader each call is given. Each collector owns its
// own handle and refreshes only what it reads. Not thread-safe: a handle is used by one
// collection at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sys/file_reader.hpp"
#include "sys/host_paths.hpp"
#include "sys/loadavg.hpp"
#include "sys/meminfo.hpp"
#include "sys/proc_stat.hpp"

namespace agent_core::sys {

struct CpuInfo {
  uint64_t index = 0;                     // the kernel's CPU number
  float usage_percent = 0.0f;             // 0 to 100 over the last interval
  std::optional<uint64_t> frequency_mhz;  // current frequency, when the kernel reports one
};

// Each figure as last read; nothing until a reading has given it.
struct MemoryFigures {
  std::optional<uint64_t> total_bytes;
  std::optional<uint64_t> free_bytes;
  std::optional<uint64_t> available_bytes;
};

class SysInfo {
 public:
  explicit SysInfo(HostPaths paths) : paths_(std::move(paths)) {}

  // Reads the "cpuN" lines of stat and recomputes each CPU's usage against its previous
  // reading. A file that cannot be read or parsed keeps the previous list; one whose read
  // failed (it is there) is also the error.
  Result<void> refresh_cpu_usage(FileReader& files);
  // The same from a text of stat already read, for a caller that reads the file for more.
  void refresh_cpu_usage(std::string_view stat_text);
  // The cpufreq file of each listed CPU's current frequency, in the list's order, and the take
  // of what one of them gave (nothing: no frequency), by position in the list.
  std::vector<std::string> cpu_frequency_paths() const;
  void take_cpu_frequency(std::size_t position, const std::optional<std::string>& text);
  // Reads meminfo; what cannot be read or parsed keeps its last figure, an error as above.
  Result<void> refresh_memory(FileReader& files);
  // The same from a table of meminfo already read, for a caller that reads the file for more.
  void refresh_memory(const MeminfoTable& table);

  // The logical CPUs in ascending kernel order; position i is kernel CPU i unless CPUs are
  // offline, so look CPUs up by `index` (cpu_position) rather than by position.
  const std::vector<CpuInfo>& cpus() const { return cpus_; }
  // The position of kernel CPU `index` in cpus(), nothing when it is not listed.
  std::optional<std::size_t> cpu_position(uint64_t index) const;

  // Read on each call: nothing when the file is absent or malformed, the error when its read
  // failed.
  Result<std::optional<LoadAverage>> load_average(FileReader& files) const;
  Result<std::optional<uint64_t>> uptime_seconds(FileReader& files) const;

  const MemoryFigures& memory() const { return memory_; }

 private:
  HostPaths paths_;
  std::vector<CpuTimes> prev_times_;  // sorted by index
  std::vector<CpuInfo> cpus_;
  MemoryFigures memory_;
};

// Usage in percent between two cumulative readings of one CPU: 0 when no time passed or the
// counters went backwards, never 0/0.
float cpu_usage_percent(const CpuTimes& previous, const CpuTimes& current);

// The clock-tick rate from sysconf(_SC_CLK_TCK): its value when positive, else 100.
double clock_ticks_per_second(long sysconf_value);
double system_clock_ticks_per_second();

}  // namespace agent_core::sys
