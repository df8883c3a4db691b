// Collection ticks of the host collectors over this machine's real /proc and /sys, with no
// ipmitool on the search path: the disk, network and power collectors alone, and the agent's
// whole host tick (every host collector as the agent builds and runs them). CPU is the whole
// process's (RUSAGE_SELF, every thread, so the blocking pool's share counts).
#include <benchmark/benchmark.h>

#include <optional>
#include <stdexcept>

#include "agent.hpp"
#include "collectors/disk.hpp"
#include "collectors/network.hpp"
#include "collectors/power.hpp"
#include "host_bench.hpp"
#include "http/server.hpp"
#include "sys/diskstats.hpp"
#include "sys/io_lines.hpp"
#include "sys/net_dev.hpp"

namespace {

namespace collectors = agent_core::collectors;

void BM_HostDiskNetworkPowerTick(benchmark::State& state) {
  korven_bench::EmptySearchPath no_ipmitool;
  // Argument 1: the real runner failing to find ipmitool, as production on such a node; 0: no
  // runner at all, to show what the failed start costs.
  korven_bench::HostCollectors host(true, state.range(0) == 1);
  host.add<collectors::DiskCollector>(host.status, host.env);
  host.add<collectors::NetworkCollector>(host.status, host.env);
  host.add<collectors::PowerCollector>(host.status, host.env, 500.0);
  korven_bench::measure_ticks(state, [&] { host.tick(); });
}
BENCHMARK(BM_HostDiskNetworkPowerTick)
    ->Arg(1)
    ->Arg(0)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// One tick of the agent's collection task with cpu, numa, memory, disk, network and power on
// (GPU, app and the store off), built by the agent's own construction table with the
// production seams: real roots, statvfs, the real process runner.
void BM_AgentHostTick(benchmark::State& state) {
  korven_bench::EmptySearchPath no_ipmitool;
  agent_core::runtime::BlockingPool pool(2);
  agent_core::config::AgentConfig config = agent_core::config::AgentConfig::defaults();
  config.enable_cpu = config.enable_memory = config.enable_disk = true;
  config.enable_network = config.enable_power = true;
  config.enable_gpu = config.enable_app = config.enable_local_tsdb = false;
  config.node_power_envelope_watts = 500.0;
  agent_core::AgentDeps deps;
  deps.blocking = &pool;
  auto agent = agent_core::Agent::create(std::move(config), std::move(deps));
  if (!agent.ok()) throw std::runtime_error(agent.error().render());
  if (agent->collectors().size() != 6) throw std::runtime_error("not every host collector");
  boost::asio::io_context io;
  // The parts are made for a listener; this one is never served.
  std::optional<agent_core::http::Listener> listener;
  korven_bench::run_to_end(io, [&]() -> boost::asio::awaitable<void> {
    auto bound = co_await agent_core::http::Listener::bind(io.get_executor(), "127.0.0.1:0", pool);
    if (bound.ok()) listener.emplace(std::move(bound.value()));
  }());
  if (!listener) throw std::runtime_error("no listener on 127.0.0.1");
  auto parts = std::move(agent.value()).into_parts(*listener);
  korven_bench::measure_ticks(state,
                              [&] { korven_bench::run_to_end(io, parts.collection->tick()); });
}
BENCHMARK(BM_AgentHostTick)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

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
