// Store hot paths: one 30-second batch (gather the registry, write 5,000 samples) and the
// export's read-and-filter of stored lines.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "metrics.hpp"
#include "tsdb.hpp"
#include "tsdb_sampling.hpp"

namespace {

namespace fs = std::filesystem;
using namespace agent_core;

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "korven-tsdb-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// A registry holding about 5,000 series spread over labelled families, as a large GPU node has.
MetricsRegistry populated_registry() {
  auto registry = MetricsRegistry::create();
  if (!registry.ok()) std::abort();
  size_t series = 0;
  for (const auto& f : registry->gather()) series += f.samples.size();
  for (int core = 0; series < 5000; ++core) {
    std::string name = std::to_string(core);
    registry->cpu_usage_percent.with(std::array<std::string_view, 1>{name}).set(core * 0.37);
    registry->network_rx_bytes_total.with(std::array<std::string_view, 1>{"eth" + name}).inc_by(uint64_t(core) * 1000);
    series += 2;
  }
  return std::move(*registry);
}

void BM_GatherAndWriteBatch(benchmark::State& state) {
  const fs::path root = make_temp_dir();
  auto store = tsdb::LocalTsdb::create(root, 48, 2048);
  if (!store.ok()) std::abort();
  MetricsRegistry registry = populated_registry();
  int64_t now = 1'765'800'000'000;
  size_t samples = 0;
  for (auto _ : state) {
    auto batch = tsdb::samples_from_registry(registry, now);
    samples = batch.size();
    auto r = (*store)->write_samples(batch);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    now += 30'000;
  }
  state.counters["samples_per_batch"] = double(samples);
  (void)(*store)->flush_current();
  fs::remove_all(root);
}
BENCHMARK(BM_GatherAndWriteBatch)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_ExportReadAndFilter(benchmark::State& state) {
  const fs::path root = make_temp_dir();
  const fs::path block = root / "0-7200000";
  fs::create_directories(block);
  {
    std::ofstream out(block / "samples.jsonl", std::ios::binary);
    std::string line;
    for (int i = 0; i < 600'000; ++i) {
      tsdb::Sample s{i % 2 ? "korven_cpu_usage_percent" : "korven_network_rx_bytes_total",
                     {{"core", std::to_string(i % 128)}, {"node", "gpu-node-17"}},
                     1'000 + i,
                     i * 1.25};
      line.clear();
      tsdb::append_sample_json(line, s);
      line.push_back('\n');
      out << line;
    }
  }
  const uint64_t bytes = fs::file_size(block / "samples.jsonl");
  auto store = tsdb::LocalTsdb::create(root, 48, 2048);
  if (!store.ok()) std::abort();
  auto peak_kib = [] {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_maxrss);
  };
  const double peak_before = peak_kib();
  for (auto _ : state) {
    auto stream = (*store)->start_export(int64_t{200'000}, {}, std::vector<std::string>{"korven_cpu*"});
    if (!stream.ok()) std::abort();
    size_t out = 0;
    while (auto chunk = stream->next_chunk()) out += chunk->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(bytes) * state.iterations());
  state.counters["store_mb"] = double(bytes) / 1e6;
  // Growth of the process's peak resident memory over the exports: the body is never whole.
  state.counters["peak_rss_growth_mb"] = (peak_kib() - peak_before) / 1024.0;
  fs::remove_all(root);
}
BENCHMARK(BM_ExportReadAndFilter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
