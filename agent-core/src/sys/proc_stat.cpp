#include "sys/proc_stat.hpp"

#include <algorithm>
#include <array>

#include "base/saturating.hpp"
#include "sys/io_lines.hpp"
#include "text/format.hpp"

namespace agent_core::sys {

std::optional<CpuStat> parse_proc_stat(std::string_view text) {
  CpuStat stat;
  io::LineCursor lines(text);
  std::string_view line;
  while (lines.next(line)) {
    if (line.size() < 4) continue;
    if (line.starts_with("cpu ")) {
      std::array<std::string_view, 9> fields{};
      std::size_t count = 0;
      io::FieldCursor cursor(line);
      std::string_view field;
      // Only the count matters beyond the ninth field (guest times are not read).
      while (cursor.next(field)) {
        if (count < fields.size()) fields[count] = field;
        ++count;
      }
      if (count < 8) continue;
      std::optional<uint64_t>* targets[] = {&stat.user,   &stat.nice, &stat.system,  &stat.idle,
                                            &stat.iowait, &stat.irq,  &stat.softirq, &stat.steal};
      const std::size_t last = count > 8 ? 8 : 7;
      for (std::size_t i = 1; i <= last; ++i) {
        const auto value = text::parse_u64(fields[i]);
        if (!value) return std::nullopt;
        *targets[i - 1] = *value;
      }
    } else if (line.starts_with("intr ") || line.starts_with("ctxt ")) {
      io::FieldCursor cursor(line);
      std::string_view name, first;
      cursor.next(name);
      if (!cursor.next(first)) continue;
      const auto value = text::parse_u64(first);
      if (!value) return std::nullopt;
      (line[0] == 'i' ? stat.intr : stat.ctxt) = *value;
    }
  }
  return stat;
}

std::optional<std::vector<CpuTimes>> parse_per_cpu_times(std::string_view text) {
  std::vector<CpuTimes> cpus;
  io::LineCursor lines(text);
  std::string_view line;
  while (lines.next(line)) {
    if (line.size() < 4 || !line.starts_with("cpu")) continue;
    io::FieldCursor cursor(line);
    std::string_view name;
    cursor.next(name);
    // "cpu" followed by digits only; the aggregate line and "cpu+1" style names are not CPUs.
    if (name.size() <= 3 || name[3] < '0' || name[3] > '9') continue;
    const auto index = text::parse_u64(name.substr(3));
    if (!index) continue;
    // user nice system idle iowait irq softirq steal; later fields are guest times.
    std::array<uint64_t, 8> times{};
    std::size_t count = 0;
    std::string_view field;
    while (count < times.size() && cursor.next(field)) {
      const auto value = text::parse_u64(field);
      if (!value) return std::nullopt;
      times[count++] = *value;
    }
    if (count < 4) return std::nullopt;
    const uint64_t idle = saturating_add(times[3], times[4]);
    uint64_t busy = 0;
    for (std::size_t i : {0, 1, 2, 5, 6, 7}) busy = saturating_add(busy, times[i]);
    cpus.push_back(CpuTimes{*index, busy, saturating_add(busy, idle)});
  }
  // Kernel order is ascending already; sorting makes the position rule hold for any input.
  std::stable_sort(cpus.begin(), cpus.end(),
                   [](const CpuTimes& a, const CpuTimes& b) { return a.index < b.index; });
  // A repeated CPU number keeps its last line.
  std::vector<CpuTimes> unique;
  unique.reserve(cpus.size());
  for (const auto& cpu : cpus) {
    if (!unique.empty() && unique.back().index == cpu.index) {
      unique.back() = cpu;
    } else {
      unique.push_back(cpu);
    }
  }
  return unique;
}

}  // namespace agent_core::sys
