#pragma once
// Set-up shared by the host collector benchmarks: collectors over this machine's real /proc and
// /sys, ticks run to completion on one io_context, and the process's own CPU per tick
// (RUSAGE_SELF: every thread, so the share of the pool and of the host reads' workers counts).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "collectors/collector.hpp"
#include "metrics/registry.hpp"
#include "runtime/blocking.hpp"
#include "runtime/host_reads.hpp"
#include "status/state.hpp"
#include "sys/command_runner.hpp"

namespace korven_bench {

inline double rusage_self_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// While alive, the search path is one empty directory: ipmitool is absent, and the real
// process runner pays one failed start per tick, as on a node without it.
class EmptySearchPath {
 public:
  EmptySearchPath() {
    const std::string dir =
        (std::filesystem::temp_directory_path() / "korven-bench-empty-path").string();
    std::filesystem::create_directories(dir);
    if (const char* path = getenv("PATH")) saved_ = path;
    setenv("PATH", dir.c_str(), 1);
  }
  ~EmptySearchPath() {
    if (saved_)
      setenv("PATH", saved_->c_str(), 1);
    else
      unsetenv("PATH");
  }
  EmptySearchPath(const EmptySearchPath&) = delete;
  EmptySearchPath& operator=(const EmptySearchPath&) = delete;

 private:
  std::optional<std::string> saved_;
};

// Runs one coroutine to completion on `io`, which is left ready for the next.
inline void run_to_end(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  io.run();
  io.restart();
}

// Times the loop's ticks, first the one that creates the series outside the loop, and reports
// the RUSAGE_SELF CPU per tick as the counter "rusage_self_us_per_tick".
template <class Tick>
void measure_ticks(benchmark::State& state, Tick&& tick) {
  tick();
  double cpu = 0;
  for (auto _ : state) {
    const double before = rusage_self_seconds();
    tick();
    cpu += rusage_self_seconds() - before;
  }
  state.counters["rusage_self_us_per_tick"] =
      benchmark::Counter(cpu * 1e6 / static_cast<double>(state.iterations()));
}

// A set of collectors built by hand on the real roots, run in order as one tick.
struct HostCollectors {
  agent_core::metrics::MetricsRegistry registry =
      agent_core::metrics::MetricsRegistry::create().value();
  agent_core::status::StatusState status =
      agent_core::status::StatusState::create(std::make_shared<std::atomic<bool>>(true));
  agent_core::runtime::BlockingPool pool{2};
  agent_core::collectors::CollectorEnv env;
  std::vector<std::unique_ptr<agent_core::collectors::Collector>> list;
  boost::asio::io_context io;

  // on_pool: file reads go to the host reads' workers and other blocking work to the pool, as
  // in the agent (else they run inline); the real process runner is set when `commands` is true.
  HostCollectors(bool on_pool, bool commands) {
    env.clock = agent_core::system_clock();
    if (on_pool) {
      env.blocking = &pool;
      env.host_reads = std::make_shared<agent_core::runtime::HostReads>();
    }
    if (commands) env.commands = agent_core::sys::make_process_runner();
  }

  template <class C, class... Args>
  void add(Args&&... args) {
    list.push_back(std::make_unique<C>(std::forward<Args>(args)...));
  }

  void tick() {
    auto body = [this]() -> boost::asio::awaitable<void> {
      for (auto& collector : list) {
        auto result = co_await collector->collect(registry);
        benchmark::DoNotOptimize(result.ok());
      }
    };
    run_to_end(io, body());
  }
};

}  // namespace korven_bench
