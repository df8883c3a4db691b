// Registry hot paths on a registry populated like a large node: the /metrics encode, the shared
// render handed out between two writes, the store's gather, and the writer's cost of setting an
// existing labelled child or creating a new one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../tests/support/large_node_metrics.hpp"
#include "metrics/registry.hpp"

using agent_core::metrics::MetricsRegistry;

namespace {

MetricsRegistry large_node() {
  auto r = MetricsRegistry::create();
  if (!r.ok()) std::abort();
  korven_test::populate_large_node(*r);
  return std::move(*r);
}

size_t series_count(const std::string& text) {
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  size_t comments = 0;
  for (size_t pos = 0; (pos = text.find("\n#", pos)) != std::string::npos; ++pos) ++comments;
  return lines - comments - 1;  // the first HELP line has no line feed before it
}

void BM_EncodeLargeNode(benchmark::State& state) {
  MetricsRegistry r = large_node();
  const std::string sample = *r.encode();
  const size_t series = series_count(sample);
  for (auto _ : state) {
    auto text = r.encode();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * series));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample.size()));
  state.counters["series"] = static_cast<double>(series);
  state.counters["bytes"] = static_cast<double>(sample.size());
  state.counters["ns_per_series"] = benchmark::Counter(
      static_cast<double>(series),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EncodeLargeNode);

// Renders of one registry from several threads at once, as concurrent GET /metrics do: the
// time per render should not grow with the threads while each has a core of its own.
void BM_EncodeLargeNodeConcurrently(benchmark::State& state) {
  static const MetricsRegistry shared = large_node();
  for (auto _ : state) {
    auto text = shared.encode();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EncodeLargeNodeConcurrently)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// What GET /metrics costs between two writes: the shared render handed out, from several
// threads at once as the connection loops ask for it.
void BM_SharedEncodingBetweenWrites(benchmark::State& state) {
  static const MetricsRegistry shared = large_node();
  for (auto _ : state) {
    auto text = shared.encode_shared();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SharedEncodingBetweenWrites)->Threads(1)->Threads(8)->UseRealTime();

// The first request after a write: one value set, then the render it makes stale.
void BM_SharedEncodingAfterAWrite(benchmark::State& state) {
  MetricsRegistry r = large_node();
  double v = 0;
  for (auto _ : state) {
    r.node_power_watts.set(v += 1);
    auto text = r.encode_shared();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SharedEncodingAfterAWrite);

void BM_GatherLargeNode(benchmark::State& state) {
  MetricsRegistry r = large_node();
  for (auto _ : state) {
    auto families = r.gather();
    benchmark::DoNotOptimize(families);
  }
}
BENCHMARK(BM_GatherLargeNode);

// Two-label GPU gauge among 8 children: the shape of most per-GPU writes.
void BM_SetExistingGpuChild(benchmark::State& state) {
  MetricsRegistry r = large_node();
  const std::string uuid = "GPU-3f9c2a1e-77b0-4c1d-9e2f-000000000005";
  const std::string index = "5";
  double v = 0;
  for (auto _ : state) {
    r.gpu_power_watts.with({uuid, index}).set(v);
    v += 1;
  }
}
BENCHMARK(BM_SetExistingGpuChild);

// One-label core gauge among 128 children.
void BM_SetExistingCoreChild(benchmark::State& state) {
  MetricsRegistry r = large_node();
  const std::string core = "77";
  double v = 0;
  for (auto _ : state) {
    r.cpu_usage_percent.with({core}).set(v);
    v += 1;
  }
}
BENCHMARK(BM_SetExistingCoreChild);

// Three-label counter among 8 x 18 link children.
void BM_IncExistingNvlinkChild(benchmark::State& state) {
  MetricsRegistry r = large_node();
  const std::string uuid = "GPU-3f9c2a1e-77b0-4c1d-9e2f-000000000003";
  for (auto _ : state) r.gpu_nvlink_rx_bytes_total.with({uuid, "3", "11"}).inc_by(4096);
}
BENCHMARK(BM_IncExistingNvlinkChild);

// A new child each time, in a family that holds up to 1000 children (then a fresh registry).
void BM_CreateChild(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back("ens" + std::to_string(i) + "f0");
  auto r = MetricsRegistry::create();
  size_t i = 0;
  for (auto _ : state) {
    if (i == names.size()) {
      state.PauseTiming();
      r = MetricsRegistry::create();
      i = 0;
      state.ResumeTiming();
    }
    r->network_rx_bytes_total.with({names[i++]}).inc_by(1);
  }
}
BENCHMARK(BM_CreateChild);

void BM_CopyRegistry(benchmark::State& state) {
  MetricsRegistry r = large_node();
  for (auto _ : state) {
    MetricsRegistry copy = r;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyRegistry);

}  // namespace

BENCHMARK_MAIN();
