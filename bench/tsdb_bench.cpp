// Store hot paths: one 30-second batch (gather the registry, write 5,000 samples), the
// export's read-and-filter of stored lines by pattern count, the export of a large node's two
// days beside grep over the same files, the reopening of a block, and the start-up check of the
// blocks' indexes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "metrics/registry.hpp"
#include "runtime/blocking.hpp"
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
metrics::MetricsRegistry populated_registry() {
  auto registry = metrics::MetricsRegistry::create();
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
  metrics::MetricsRegistry registry = populated_registry();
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

// A large node's two days: 2,800 series (100 families of 28) every 30 s for 48 hours, in 24
// two-hour blocks, about 16 million lines of 144 bytes (2.3 GB). KORVEN_BENCH_STORE_HOURS takes
// fewer hours (and blocks) of the same series. Written once, on first use, and removed at exit;
// KORVEN_BENCH_STORE_DIR names a directory to keep it in instead, written only when it holds
// no block yet, so that runs of two builds read the same files.
class LargeStore {
 public:
  static constexpr int kFamilies = 100;
  static constexpr int kSeriesPerFamily = 28;
  // One of the families, its 28 series in every block.
  static constexpr const char* kOneMetric = "korven_bench_family_42_bytes_total";

  static LargeStore& get() {
    static LargeStore store;
    return store;
  }
  const fs::path& root() const { return root_; }
  uint64_t bytes() const { return bytes_; }
  // The store's block files, as a shell word list.
  std::string files() const { return root_.string() + "/*/samples.jsonl"; }
  ~LargeStore() {
    if (!kept_) fs::remove_all(root_);
  }

 private:
  LargeStore() {
    const char* dir_env = std::getenv("KORVEN_BENCH_STORE_DIR");
    kept_ = dir_env != nullptr;
    root_ = kept_ ? fs::path(dir_env) : make_temp_dir();
    if (kept_ && fs::exists(root_)) {
      for (const auto& e : fs::directory_iterator(root_))
        if (e.is_directory()) bytes_ += fs::file_size(e.path() / "samples.jsonl");
      if (bytes_ > 0) return;
    }
    const char* hours_env = std::getenv("KORVEN_BENCH_STORE_HOURS");
    const int hours = hours_env ? std::atoi(hours_env) : 48;
    const int64_t start = 1'765'800'000'000 - 1'765'800'000'000 % tsdb::kBlockLenMs;
    std::vector<tsdb::Sample> series;
    for (int f = 0; f < kFamilies; ++f) {
      char name[64];
      std::snprintf(name, sizeof name, "korven_bench_family_%02d_bytes_total", f);
      for (int k = 0; k < kSeriesPerFamily; ++k)
        series.push_back({name,
                          {{"gpu", std::to_string(k % 8)},
                           {"node", "gpu-node-17"},
                           {"series", std::to_string(k)}},
                          0,
                          0.0});
    }
    std::string text;
    for (int64_t block = 0; block < hours / 2; ++block) {
      const int64_t block_start = start + block * tsdb::kBlockLenMs;
      const fs::path dir =
          root_ / tsdb::block_dir_name(block_start, block_start + tsdb::kBlockLenMs);
      fs::create_directories(dir);
      std::ofstream out(dir / "samples.jsonl", std::ios::binary);
      for (int64_t tick = 0; tick < tsdb::kBlockLenMs / 30'000; ++tick) {
        text.clear();
        for (size_t i = 0; i < series.size(); ++i) {
          series[i].ts_ms = block_start + tick * 30'000;
          series[i].value = double((block * 240 + tick) * 4096 + int64_t(i)) * 0.25;
          tsdb::append_sample_json(text, series[i]);
          text.push_back('\n');
        }
        out << text;
      }
      out.close();
      bytes_ += fs::file_size(dir / "samples.jsonl");
    }
  }
  fs::path root_;
  bool kept_ = false;
  uint64_t bytes_ = 0;
};

// The whole export body as the server takes it: each piece made by a pool thread and handed
// back, two thread switches a piece.
size_t drain_through_pool(tsdb::ExportStream& stream, runtime::BlockingPool& pool) {
  size_t out = 0;
  for (;;) {
    std::promise<Result<std::optional<std::string>>> done;
    auto next = done.get_future();
    boost::asio::post(pool.executor(), [&] { done.set_value(stream.next_chunk()); });
    auto chunk = next.get();
    if (!chunk.ok()) std::abort();
    if (!*chunk) return out;
    out += (*chunk)->size();
  }
}

// Arg 0: the export of one metric of the large store (`metrics=` its name); arg 1: the whole
// store. Wall time, the pool's threads included.
void BM_LargeStoreExport(benchmark::State& state) {
  LargeStore& large = LargeStore::get();
  auto store = tsdb::LocalTsdb::create(large.root(), 1'000'000, 1'000'000);
  if (!store.ok()) std::abort();
  runtime::BlockingPool pool;
  std::optional<std::vector<std::string>> patterns;
  if (state.range(0) == 0) patterns = std::vector<std::string>{LargeStore::kOneMetric};
  const double peak_before = peak_kib();
  size_t out = 0;
  for (auto _ : state) {
    auto stream = (*store)->start_export({}, {}, patterns);
    if (!stream.ok()) std::abort();
    out = drain_through_pool(*stream, pool);
  }
  state.SetBytesProcessed(int64_t(large.bytes()) * state.iterations());
  state.counters["store_mb"] = double(large.bytes()) / 1e6;
  state.counters["out_mb"] = double(out) / 1e6;
  state.counters["peak_rss_growth_mb"] = (peak_kib() - peak_before) / 1024.0;
}
BENCHMARK(BM_LargeStoreExport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the export is held against, over the same files: arg 0, `grep -F` for the one metric's
// quoted name; arg 1, `grep -F '"ts_ms"'`, which every line matches. Both counted by `wc -l`
// (grep writing to /dev/null itself stops at the first match).
void BM_LargeStoreGrep(benchmark::State& state) {
  LargeStore& large = LargeStore::get();
  const std::string needle =
      state.range(0) == 0 ? "\"" + std::string(LargeStore::kOneMetric) + "\"" : "\"ts_ms\"";
  const std::string command = "grep -F '" + needle + "' " + large.files() + " | wc -l";
  long lines = 0;
  for (auto _ : state) {
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr || std::fscanf(p, "%ld", &lines) != 1 || ::pclose(p) != 0) std::abort();
  }
  state.SetBytesProcessed(int64_t(large.bytes()) * state.iterations());
  state.counters["lines"] = double(lines);
}
BENCHMARK(BM_LargeStoreGrep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
