// Feeds one input to every /proc and /sys text parser of the CPU, memory and NUMA readers and
// checks the invariants their callers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "sys/loadavg.hpp"
#include "sys/meminfo.hpp"
#include "sys/numa_nodes.hpp"
#include "sys/proc_stat.hpp"
#include "sys/sysinfo.hpp"
#include "sys/uptime.hpp"
#include "sys/vmstat.hpp"

namespace sys = agent_core::sys;

// Each check below runs on the same bytes, so one input exercises every reader in turn.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)sys::parse_proc_stat(text);
  // A failed parse counts as no CPUs, so the per-CPU checks then do nothing.
  const auto cpus = sys::parse_per_cpu_times(text).value_or(std::vector<sys::CpuTimes>{});
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    if (cpus[i].busy > cpus[i].total) std::abort();
    // Entries must come in strictly increasing index order, so duplicates are refused too.
    if (i > 0 && cpus[i - 1].index >= cpus[i].index) std::abort();
    // The first entry is compared with itself, so usage must stay within 0 to 100 even with no
    // elapsed time; the negated test also catches NaN.
    const float usage = sys::cpu_usage_percent(cpus[i > 0 ? i - 1 : i], cpus[i]);
    if (!(usage >= 0.0f && usage <= 100.0f)) std::abort();
  }
  if (auto load = sys::parse_loadavg(text)) {
    if (load->one < 0 || load->five < 0 || load->fifteen < 0) std::abort();
  }
  (void)sys::parse_uptime(text);
  (void)sys::parse_meminfo(text);
  (void)sys::parse_node_meminfo(text);
  (void)sys::parse_vmstat_paging(text);
  // The list's length and each CPU index must stay within the reader's limits.
  const auto list = sys::parse_cpulist(text);
  if (list.size() > sys::kMaxCpuListEntries) std::abort();
  for (uint64_t cpu : list) {
    if (cpu > sys::kMaxCpuIndex) std::abort();
  }
  (void)sys::parse_distance_row(text);
  (void)sys::numa_node_id(text);
  return 0;
}
