// Store hot paths: one 30-second batch (gather the registry, write 5,000 samples), the
// export's read-and-filter of stored lines by pattern count, the reopening of a block, and the
// start-up check of the blocks' indexes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "metrics/registry.hpp"
#include "tsdb/sampling.hpp"
#include "tsdb/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace agent_core;

// The whole export body, counted and dropped piece by piece.
size_t drain(tsdb::ExportStream& stream) {
  size_t out = 0;
  for (;;) {
    auto chunk = stream.next_chunk();
    if (!chunk.ok()) std::abort();
    if (!*chunk) return out;
    out += (*chunk)->size();
  }
}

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
    registry->network_rx_bytes_total.with(std::array<std::string_view, 1>{"eth" + name})
        .inc_by(uint64_t(core) * 1000);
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

// Writes `lines` samples of `series` series into one "samples.jsonl", as the collection task
// would: every series once per 30-second batch. Returns the file's size.
uint64_t write_block_file(const fs::path& block, int lines, int series) {
  fs::create_directories(block);
  std::ofstream out(block / "samples.jsonl", std::ios::binary);
  std::string line;
  for (int i = 0; i < lines; ++i) {
    const int k = i % series;
    tsdb::Sample s{k % 2 ? "korven_cpu_usage_percent" : "korven_network_rx_bytes_total",
                   {{"core", std::to_string(k)}, {"node", "gpu-node-17"}},
                   1'000 + int64_t(i / series) * 30'000,
                   i * 1.25};
    line.clear();
    tsdb::append_sample_json(line, s);
    line.push_back('\n');
    out << line;
  }
  out.close();
  return fs::file_size(block / "samples.jsonl");
}

// The 70 MB block of the export benchmarks: 600,000 lines.
constexpr int kLargeBlockLines = 600'000;

// The process's peak resident memory so far, in KiB.
double peak_kib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss);
}

void BM_ExportReadAndFilter(benchmark::State& state) {
  const fs::path root = make_temp_dir();
  const uint64_t bytes = write_block_file(root / "0-7200000", kLargeBlockLines, 256);
  auto store = tsdb::LocalTsdb::create(root, 48, 2048);
  if (!store.ok()) std::abort();
  const double peak_before = peak_kib();
  for (auto _ : state) {
    auto stream =
        (*store)->start_export(int64_t{200'000}, {}, std::vector<std::string>{"korven_cpu*"});
    if (!stream.ok()) std::abort();
    size_t out = drain(*stream);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(bytes) * state.iterations());
  state.counters["store_mb"] = double(bytes) / 1e6;
  // Growth of the process's peak resident memory over the exports: the body is never whole.
  state.counters["peak_rss_growth_mb"] = (peak_kib() - peak_before) / 1024.0;
  fs::remove_all(root);
}
BENCHMARK(BM_ExportReadAndFilter)->Unit(benchmark::kMillisecond);

// The export of the 70 MB block filtered by 1, 100 or 20,000 patterns: one prefix that matches
// half the lines, the rest exact names and prefixes that match nothing. The cost per line must
// not follow the pattern count.
void BM_ExportPatternCount(benchmark::State& state) {
  const fs::path root = make_temp_dir();
  write_block_file(root / "0-7200000", kLargeBlockLines, 256);
  auto store = tsdb::LocalTsdb::create(root, 48, 2048);
  if (!store.ok()) std::abort();
  std::vector<std::string> patterns{"korven_cpu*"};
  for (int64_t i = 1; i < state.range(0); ++i)
    patterns.push_back("korven_unrelated_family_" + std::to_string(i) + (i % 2 ? "*" : ""));
  size_t out = 0;
  for (auto _ : state) {
    auto stream = (*store)->start_export({}, {}, patterns);
    if (!stream.ok()) std::abort();
    out = drain(*stream);
    benchmark::DoNotOptimize(out);
  }
  state.counters["ns_per_line"] =
      benchmark::Counter(double(kLargeBlockLines) * double(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["out_mb"] = double(out) / 1e6;
  fs::remove_all(root);
}
BENCHMARK(BM_ExportPatternCount)->Arg(1)->Arg(100)->Arg(20'000)->Unit(benchmark::kMillisecond);

// Opening a block that already holds lines (a restart within its two hours): the writer counts
// them once. Arg 0: a full two-hour block of the default agent (about 100 series every 30 s);
// arg 1: the 70 MB block.
void BM_ReopenBlock(benchmark::State& state) {
  const fs::path root = make_temp_dir();
  const int lines = state.range(0) == 0 ? 100 * 240 : kLargeBlockLines;
  const uint64_t bytes =
      write_block_file(root / "0-7200000", lines, state.range(0) == 0 ? 100 : 256);
  for (auto _ : state) {
    auto writer = tsdb::BlockWriter::create(tsdb::open_store_root(root).value(), 0, 7'200'000);
    if (!writer.ok() || writer->meta().samples != uint64_t(lines)) std::abort();
  }
  state.SetBytesProcessed(int64_t(bytes) * state.iterations());
  state.counters["block_mb"] = double(bytes) / 1e6;
  state.counters["lines"] = double(lines);
  fs::remove_all(root);
}
BENCHMARK(BM_ReopenBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The start-up check of a full 48-hour store of the default agent (24 blocks of 24,000 lines):
// arg 0, every index covers its file (the check alone: the listing with two stats per block);
// arg 1, no index covers (a crash): every block is read and its index rebuilt.
void BM_StartupIndexCheck(benchmark::State& state) {
  const fs::path root = make_temp_dir();
  constexpr int kBlocks = 24;
  uint64_t bytes = 0;
  for (int b = 0; b < kBlocks; ++b) {
    const int64_t start = int64_t(b) * tsdb::kBlockLenMs;
    bytes += write_block_file(root / tsdb::block_dir_name(start, start + tsdb::kBlockLenMs),
                              100 * 240, 100);
  }
  auto store = tsdb::LocalTsdb::create(root, 48, 2048);
  if (!store.ok()) std::abort();
  const bool stale = state.range(0) == 1;
  if (!stale && (*store)->rebuild_stale_indexes() != kBlocks) std::abort();
  for (auto _ : state) {
    if (stale) {
      state.PauseTiming();
      for (const auto& e : fs::directory_iterator(root)) {
        if (e.is_directory())
          fs::last_write_time(e.path() / "samples.jsonl", fs::file_time_type::clock::now());
      }
      state.ResumeTiming();
    }
    const size_t rebuilt = (*store)->rebuild_stale_indexes();
    if (rebuilt != (stale ? kBlocks : 0)) std::abort();
  }
  state.counters["store_mb"] = double(bytes) / 1e6;
  fs::remove_all(root);
}
BENCHMARK(BM_StartupIndexCheck)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A block holding one 200 MB line between ordinary ones, reopened and then exported: neither
// holds the line, so the process's peak resident memory barely moves.
void BM_ReopenAndExportOverLongLine(benchmark::State& state) {
  const fs::path root = make_temp_dir();
  const fs::path block = root / "0-7200000";
  write_block_file(block, 1000, 100);
  {
    std::ofstream out(block / "samples.jsonl", std::ios::binary | std::ios::app);
    out << R"({"metric":"huge","labels":{"pad":")";
    const std::string piece(1 << 20, 'x');
    for (int i = 0; i < 200; ++i) out << piece;
    out << R"("},"ts_ms":1000,"value":1.0})" << '\n';
  }
  write_block_file(root / "7200000-14400000", 1000, 100);
  auto store = tsdb::LocalTsdb::create(root, 48, 4096);
  if (!store.ok()) std::abort();
  const double peak_before = peak_kib();
  size_t out = 0;
  for (auto _ : state) {
    auto writer = tsdb::BlockWriter::create(tsdb::open_store_root(root).value(), 0, 7'200'000);
    if (!writer.ok() || writer->meta().samples != 1000) std::abort();
    auto stream = (*store)->start_export({}, {}, std::nullopt);
    if (!stream.ok()) std::abort();
    out = drain(*stream);
  }
  state.counters["out_mb"] = double(out) / 1e6;
  state.counters["peak_rss_growth_mb"] = (peak_kib() - peak_before) / 1024.0;
  fs::remove_all(root);
}
BENCHMARK(BM_ReopenAndExportOverLongLine)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
