// One collection tick of the CPU, NUMA and memory collectors over this machine's real /proc
// and /sys, measured as the process's CPU time (all threads, so the blocking pool counts).
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

#include "collectors/cpu.hpp"
#include "collectors/memory.hpp"
#include "collectors/numa.hpp"
#include "metrics.hpp"
#include "runtime/blocking.hpp"
#include "state.hpp"
#include "sys/kernel_text.hpp"
#include "sys/meminfo.hpp"
#include "sys/proc_stat.hpp"

namespace {

using agent_core::collectors::Collector;

void run_tick(boost::asio::io_context& io, std::vector<std::unique_ptr<Collector>>& list,
              agent_core::MetricsRegistry& registry) {
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (auto& collector : list) {
          auto result = co_await collector->collect(registry);
          benchmark::DoNotOptimize(result.ok());
        }
      },
      boost::asio::detached);
  io.run();
  io.restart();
}

// Argument 1: file reads on the blocking pool, as the agent runs them; 0: inline, to show the
// cost of the thread hops.
void BM_HostCpuMemoryNumaTick(benchmark::State& state) {
  auto registry = agent_core::MetricsRegistry::create().value();
  auto status = agent_core::StatusState::create(std::make_shared<std::atomic<bool>>(true));
  agent_core::runtime::BlockingPool pool(2);
  agent_core::collectors::CollectorEnv env;
  if (state.range(0) == 1) env.blocking = &pool;
  std::vector<std::unique_ptr<Collector>> list;
  list.push_back(std::make_unique<agent_core::collectors::CpuCollector>(
      status, env, agent_core::sys::system_clock_ticks_per_second()));
  list.push_back(std::make_unique<agent_core::collectors::NumaCollector>(env));
  list.push_back(std::make_unique<agent_core::collectors::MemoryCollector>(status, env));
  boost::asio::io_context io;
  for (auto _ : state) run_tick(io, list, registry);
}
BENCHMARK(BM_HostCpuMemoryNumaTick)
    ->Arg(1)
    ->Arg(0)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The parsers alone on the real files, read once.
void BM_ParseProcStat(benchmark::State& state) {
  const auto text = agent_core::sys::read_text_file("/proc/stat").value_or("");
  for (auto _ : state) {
    benchmark::DoNotOptimize(agent_core::sys::parse_proc_stat(text));
    benchmark::DoNotOptimize(agent_core::sys::parse_per_cpu_times(text));
  }
}
BENCHMARK(BM_ParseProcStat)->Unit(benchmark::kMicrosecond);

void BM_ParseMeminfo(benchmark::State& state) {
  const auto text = agent_core::sys::read_text_file("/proc/meminfo").value_or("");
  for (auto _ : state) benchmark::DoNotOptimize(agent_core::sys::parse_meminfo(text));
}
BENCHMARK(BM_ParseMeminfo)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
