// One GPU collection over 8 stand-in GPUs with every reading present (ECC, throttle, PCIe,
// NVLink on all six links). Goal: at most 1 ms of CPU per tick outside the library calls; the
// stand-in's own calls are cheap table reads, so the whole tick is held to that bound. The
// collection runs on a worker of the collector's own, so the process's CPU time is counted.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "collectors/gpu.hpp"
#include "fake_nvml/control.hpp"
#include "metrics/registry.hpp"
#include "status/state.hpp"

namespace {

// The stand-in library is built beside the benchmarks, under tests/fake_nvml.
std::string stand_in_path() {
  char exe[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string(".");
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../tests/fake_nvml/" + fake_nvml::kLibraryFile;
}

void configure(const fake_nvml::Control& fake, unsigned gpus) {
  fake.reset();
  fake.set("device_count", gpus);
  for (unsigned i = 0; i < gpus; ++i) {
    std::string p = "gpu." + std::to_string(i) + ".";
    fake.set(p + "uuid", "GPU-bench-" + std::to_string(i));
    fake.set(p + "util", 50 + i);
    fake.set(p + "mem_total", 85899345920ull);
    fake.set(p + "mem_used", 1073741824ull * (i + 1));
    fake.set(p + "temperature", 60 + i);
    fake.set(p + "power_mw", 300000 + i * 1000);
    fake.set(p + "power_limit_mw", 700000);
    fake.set(p + "throttle", 0x4);
    fake.set(p + "pcie_tx", 1000);
    fake.set(p + "pcie_rx", 2000);
    fake.set(p + "ecc.volatile.corrected", 1);
    for (int l = 0; l < 6; ++l) {
      std::string link = p + "nvlink." + std::to_string(l) + ".";
      fake.set(link + "active", 1);
      fake.set(link + "rx", 1000);
      fake.set(link + "tx", 1000);
    }
  }
}

void BM_GpuTick8(benchmark::State& state) {
  std::unique_ptr<fake_nvml::Control> fake;
  try {
    fake = std::make_unique<fake_nvml::Control>(stand_in_path());
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  configure(*fake, 8);
  auto clock = std::make_shared<agent_core::ManualClock>();
  auto registry = agent_core::metrics::MetricsRegistry::create().value();
  auto status = agent_core::status::StatusState::create(std::make_shared<std::atomic<bool>>(true));
  agent_core::collectors::CollectorEnv env;
  env.clock = clock;
  auto created = agent_core::collectors::GpuCollector::create(
      agent_core::collectors::GpuOptions{}, status, env, {fake->path(), fake->path()});
  if (!created.collector->has_library()) {
    state.SkipWithError("stand-in library did not start");
    return;
  }
  for (auto _ : state) {
    clock->advance_ms(5000);
    auto result = created.collector->collect_now(registry);
    if (!result.ok()) {
      state.SkipWithError(result.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_GpuTick8)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
