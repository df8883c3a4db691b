// One collection tick of the CPU, NUMA and memory collectors over this machine's real /proc
// and /sys, measured as the process's CPU time (all threads, so the reads' workers count).
#include <benchmark/benchmark.h>

#include "collectors/cpu.hpp"
#include "collectors/memory.hpp"
#include "collectors/numa.hpp"
#include "host_bench.hpp"
#include "sys/io_lines.hpp"
#include "sys/meminfo.hpp"
#include "sys/proc_stat.hpp"
#include "sys/sysinfo.hpp"

namespace {

namespace collectors = agent_core::collectors;

// Argument 1: file reads on the host reads' workers, as the agent runs them; 0: inline, to show
// the cost of the thread hops.
void BM_HostCpuMemoryNumaTick(benchmark::State& state) {
  korven_bench::HostCollectors host(state.range(0) == 1, false);
  host.add<collectors::CpuCollector>(host.status, host.env,
                                     agent_core::sys::system_clock_ticks_per_second());
  host.add<collectors::NumaCollector>(host.env);
  host.add<collectors::MemoryCollector>(host.status, host.env);
  korven_bench::measure_ticks(state, [&] { host.tick(); });
}
BENCHMARK(BM_HostCpuMemoryNumaTick)
    ->Arg(1)
    ->Arg(0)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The parsers alone on the real files, read once.
void BM_ParseProcStat(benchmark::State& state) {
  const auto text = agent_core::sys::io::read_text_file("/proc/stat").value_or("");
  for (auto _ : state) {
    benchmark::DoNotOptimize(agent_core::sys::parse_proc_stat(text));
    benchmark::DoNotOptimize(agent_core::sys::parse_per_cpu_times(text));
  }
}
BENCHMARK(BM_ParseProcStat)->Unit(benchmark::kMicrosecond);

void BM_ParseMeminfo(benchmark::State& state) {
  const auto text = agent_core::sys::io::read_text_file("/proc/meminfo").value_or("");
  for (auto _ : state) benchmark::DoNotOptimize(agent_core::sys::parse_meminfo(text));
}
BENCHMARK(BM_ParseMeminfo)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
