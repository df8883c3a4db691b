// One collection tick of the disk, network and power collectors over this machine's real /proc
// and /sys, with the real process runner and no ipmitool on the search path (one failed start
// per tick, as on a node without it). CPU is the whole process's (RUSAGE_SELF, every thread,
// so the blocking pool's share counts).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "collectors/disk.hpp"
#include "collectors/network.hpp"
#include "collectors/power.hpp"
#include "metrics.hpp"
#include "runtime/blocking.hpp"
#include "state.hpp"
#include "sys/diskstats.hpp"
#include "sys/io_lines.hpp"
#include "sys/net_dev.hpp"

namespace {

using agent_core::collectors::Collector;

double rusage_self_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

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

void BM_HostDiskNetworkPowerTick(benchmark::State& state) {
  // A search path holding nothing: ipmitool is absent.
  std::string empty_dir =
      (std::filesystem::temp_directory_path() / "korven-bench-empty-path").string();
  std::filesystem::create_directories(empty_dir);
  std::string saved_path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("PATH", empty_dir.c_str(), 1);

  auto registry = agent_core::MetricsRegistry::create().value();
  auto status = agent_core::StatusState::create(std::make_shared<std::atomic<bool>>(true));
  agent_core::runtime::BlockingPool pool(2);
  agent_core::collectors::CollectorEnv env;
  env.clock = agent_core::system_clock();
  env.blocking = &pool;
  // Argument 1: the real runner failing to find ipmitool, as production on such a node; 0: no
  // runner at all, to show what the failed start costs.
  if (state.range(0) == 1) env.commands = agent_core::sys::make_process_runner();
  std::vector<std::unique_ptr<Collector>> list;
  list.push_back(std::make_unique<agent_core::collectors::DiskCollector>(status, env));
  list.push_back(std::make_unique<agent_core::collectors::NetworkCollector>(status, env));
  list.push_back(std::make_unique<agent_core::collectors::PowerCollector>(status, env, 500.0));
  boost::asio::io_context io;
  run_tick(io, list, registry);  // first tick creates the series

  double cpu = 0;
  for (auto _ : state) {
    double before = rusage_self_seconds();
    run_tick(io, list, registry);
    cpu += rusage_self_seconds() - before;
  }
  state.counters["rusage_self_us_per_tick"] =
      benchmark::Counter(cpu * 1e6 / static_cast<double>(state.iterations()));
  setenv("PATH", saved_path.c_str(), 1);
}
BENCHMARK(BM_HostDiskNetworkPowerTick)
    ->Arg(1)
    ->Arg(0)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The parsers alone on the real files, read once.
void BM_ParseDiskstats(benchmark::State& state) {
  const auto text = agent_core::sys::io::read_file("/proc/diskstats").value_or("");
  for (auto _ : state) benchmark::DoNotOptimize(agent_core::sys::parse_diskstats(text));
}
BENCHMARK(BM_ParseDiskstats)->Unit(benchmark::kMicrosecond);

void BM_ParseNetDev(benchmark::State& state) {
  const auto text = agent_core::sys::io::read_file("/proc/net/dev").value_or("");
  for (auto _ : state) benchmark::DoNotOptimize(agent_core::sys::parse_net_dev(text));
}
BENCHMARK(BM_ParseNetDev)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
