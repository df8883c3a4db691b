/*
 * Holds the state behind SysInfo. CPU usage comes from merging each stat reading with the previous
 * one by kernel CPU index. Frequencies carry over by index until the caller reads the paths from
 * cpu_frequency_paths and hands each text back by the same position. Memory figures survive
 * readings that lack them, while load average and uptime are read fresh on each call and cache
 * nothing.
 */
#include "sys/sysinfo.hpp"

#include <unistd.h>

#include <algorithm>

#include "sys/io_lines.hpp"
#include "sys/meminfo.hpp"
#include "sys/uptime.hpp"
#include "text/format.hpp"

namespace agent_core::sys {

// Both fields are cumulative, so usage is the busy share of the elapsed time: total 1000 to 1200
// with busy 400 to 450 gives 50 / 200 = 25%. The early 0 avoids a zero divisor, and min caps a
// busy delta larger than the total delta.
float cpu_usage_percent(const CpuTimes& previous, const CpuTimes& current) {
  if (current.total <= previous.total || current.busy < previous.busy) return 0.0f;
  const double total = static_cast<double>(current.total - previous.total);
  const double busy = static_cast<double>(current.busy - previous.busy);
  return static_cast<float>(std::min(100.0, busy / total * 100.0));
}

namespace {

// The failure of a read as a Result, for the readers below.
Result<void> read_outcome(const io::FileRead& read, const std::string& path) {
  if (auto failure = read.failure(path)) return std::move(*failure);
  return Ok();
}

// A file's text parsed into an optional value: nothing when the file is absent, not text or
// not parsed, the error when its read failed.
template <class Parse>
auto read_parsed(FileReader& files, const std::string& path, Parse parse)
    -> Result<decltype(parse(std::string_view()))> {
  const io::FileRead read = files.read_text_reporting(path);
  if (auto failure = read.failure(path)) return std::move(*failure);
  // The parser's empty result, so an absent or textless file is no value rather than an error.
  if (!read.text) return decltype(parse(std::string_view()))();
  return parse(*read.text);
}

}  // namespace

Result<void> SysInfo::refresh_cpu_usage(FileReader& files) {
  const std::string path = paths_.proc_file("stat");
  const io::FileRead read = files.read_text_reporting(path);
  if (read.text) refresh_cpu_usage(*read.text);
  return read_outcome(read, path);
}

void SysInfo::refresh_cpu_usage(std::string_view stat_text) {
  std::optional<std::vector<CpuTimes>> parsed = parse_per_cpu_times(stat_text);
  if (!parsed) return;
  std::vector<CpuTimes> times = std::move(*parsed);
  std::vector<CpuInfo> cpus;
  cpus.reserve(times.size());
  auto prev = prev_times_.begin();
  auto old = cpus_.begin();
  // Assumes both lists ascend by index. With previous indices 0, 1, 3 and new 0, 2, 3, CPUs 0 and
  // 3 get a usage, while CPU 2 finds the cursor on 3 and stays at 0. The old CPU list is walked
  // the same way to keep each CPU's last frequency.
  for (const CpuTimes& now : times) {
    CpuInfo info{now.index, 0.0f, std::nullopt};
    while (prev != prev_times_.end() && prev->index < now.index) ++prev;
    // A CPU seen for the first time has no interval yet and reads 0.
    if (prev != prev_times_.end() && prev->index == now.index) {
      info.usage_percent = cpu_usage_percent(*prev, now);
    }
    while (old != cpus_.end() && old->index < now.index) ++old;
    if (old != cpus_.end() && old->index == now.index) info.frequency_mhz = old->frequency_mhz;
    cpus.push_back(info);
  }
  // The whole reading becomes the next baseline, so a CPU absent from it drops out rather than
  // keeping stale counters.
  prev_times_ = std::move(times);
  cpus_ = std::move(cpus);
}

std::vector<std::string> SysInfo::cpu_frequency_paths() const {
  std::vector<std::string> paths;
  paths.reserve(cpus_.size());
  // Built in cpus_ order, so path i belongs to cpus_[i] and to position i of take_cpu_frequency.
  for (const CpuInfo& cpu : cpus_) {
    std::string relative = "devices/system/cpu/cpu";
    text::append_u64(relative, cpu.index);
    relative += "/cpufreq/scaling_cur_freq";
    paths.push_back(paths_.sys_file(relative));
  }
  return paths;
}

void SysInfo::take_cpu_frequency(std::size_t position, const std::optional<std::string>& text) {
  if (position >= cpus_.size()) return;
  CpuInfo& cpu = cpus_[position];
  // Cleared first, so a missing or unparsable reading removes the old frequency rather than
  // leaving it. 2400000 kHz becomes 2400 MHz, and integer division drops any remainder.
  cpu.frequency_mhz.reset();
  // The kernel writes kHz.
  if (text)
    if (auto khz = text::parse_u64(io::trim(*text))) cpu.frequency_mhz = *khz / 1000;
}

std::optional<std::size_t> SysInfo::cpu_position(uint64_t index) const {
  // Without offline CPUs the position is the index itself.
  if (index < cpus_.size() && cpus_[index].index == index) return static_cast<std::size_t>(index);
  // The binary search relies on cpus_ ascending by index. With indices 0, 1, 3, index 3 misses the
  // fast path and lands at position 2, while index 2 lands on 3 and gives nothing.
  const auto it = std::lower_bound(cpus_.begin(), cpus_.end(), index,
                                   [](const CpuInfo& cpu, uint64_t i) { return cpu.index < i; });
  if (it == cpus_.end() || it->index != index) return std::nullopt;
  return static_cast<std::size_t>(it - cpus_.begin());
}

Result<void> SysInfo::refresh_memory(FileReader& files) {
  const std::string path = paths_.proc_file("meminfo");
  const io::FileRead read = files.read_text_reporting(path);
  if (read.text) refresh_memory(parse_meminfo(*read.text));
  return read_outcome(read, path);
}

void SysInfo::refresh_memory(const MeminfoTable& table) {
  // A figure the file does not give keeps the last one read.
  if (auto total = meminfo_bytes(table, "MemTotal")) memory_.total_bytes = total;
  const auto free = meminfo_bytes(table, "MemFree");
  if (free) memory_.free_bytes = free;
  // A MemAvailable line with a value wins. With no such line at all, free memory stands in. A line
  // that is present but unparsable keeps the last figure.
  if (auto available = meminfo_bytes(table, "MemAvailable")) {
    memory_.available_bytes = available;
  } else if (!meminfo_lists(table, "MemAvailable") && free) {
    // Kernels before 3.14 have no MemAvailable; free memory is the safe lower estimate then.
    memory_.available_bytes = free;
  }
}

Result<std::optional<LoadAverage>> SysInfo::load_average(FileReader& files) const {
  return read_parsed(files, paths_.proc_file("loadavg"), parse_loadavg);
}

Result<std::optional<uint64_t>> SysInfo::uptime_seconds(FileReader& files) const {
  return read_parsed(files, paths_.proc_file("uptime"), parse_uptime);
}

double clock_ticks_per_second(long sysconf_value) {
  // sysconf gives -1 when the value is unavailable; 100 is used then and for 0.
  return sysconf_value > 0 ? static_cast<double>(sysconf_value) : 100.0;
}

double system_clock_ticks_per_second() {
  return clock_ticks_per_second(::sysconf(_SC_CLK_TCK));
}

}  // namespace agent_core::sys
