/*
 * Runs the store and its pruner task across threads. One part spawns the pruner on an io executor
 * and blocking pool, where it removes the block directories the test makes at once and then each
 * period until aborted. Another races a writer, an exporter and directory removals on one block. A
 * third runs the async write and flush coroutines on the pool. Each test stops the io runner
 * before its join handles are destroyed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <variant>

#include "support/io_runner.hpp"
#include "tsdb/store.hpp"
#include "tsdb/tasks.hpp"

namespace agent_core::tsdb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// mkdtemp fills in the XXXXXX in place, so the string becomes the created directory's path;
// failure aborts since no test can run without it.
fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "korven-tsdbc-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Removes the whole tree on destruction, using the error_code overload so a failed removal does
// not throw.
struct TempRoot {
  fs::path path = make_temp_dir();
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Polls every 10 ms until pred holds or the limit passes, then checks once more so a condition met
// right at the deadline still counts.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Blank lines are skipped, so a trailing line feed adds nothing to the count.
size_t nonempty_lines(const fs::path& p) {
  std::ifstream in(p);
  size_t n = 0;
  for (std::string l; std::getline(in, l);) n += l.empty() ? 0 : 1;
  return n;
}

TEST(PrunerTask, RunsAtOnceThenEveryPeriodUntilAborted) {
  TempRoot tmp;
  auto store = LocalTsdb::create(tmp.path, 1, 2048);
  ASSERT_TRUE(store.ok());
  // 10 * 3,600,000 ms puts the manual clock at ten hours.
  auto clock = std::make_shared<ManualClock>(10 * 3'600'000);
  fs::create_directories(tmp.path / "0-100");

  // Several io threads: the task and its stop must not race whichever threads run them.
  korven_test::IoRunner io(4);

  auto handle = spawn_pruner(*store, io.executor(), io.pool(), 50ms, clock);
  EXPECT_TRUE(eventually([&] { return !fs::exists(tmp.path / "0-100"); }));
  // A block made after the first run must be removed by a later periodic run.
  fs::create_directories(tmp.path / "100-200");
  EXPECT_TRUE(eventually([&] { return !fs::exists(tmp.path / "100-200"); }));

  handle.abort();
  auto joined = io.run(handle.join(), 10s);
  auto* end = std::get_if<runtime::JoinError>(&joined);
  ASSERT_NE(end, nullptr);
  EXPECT_TRUE(end->is_cancelled());
  // After the cancelled join, a new block must survive 200 ms, four 50 ms periods, so no run
  // happens after abort.
  fs::create_directories(tmp.path / "200-300");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(fs::exists(tmp.path / "200-300"));
  // The io threads are joined before the handle goes: the strand's reference count pairs with a
  // fence that ThreadSanitizer does not model, so a last release on another thread would look
  // like a race.
  io.stop();
}

TEST(PrunerTask, StopsCleanlyWhileCyclingBackToBack) {
  TempRoot tmp;
  auto store = LocalTsdb::create(tmp.path, 48, 2048);
  ASSERT_TRUE(store.ok());
  auto clock = std::make_shared<ManualClock>(0);
  korven_test::IoRunner io(4);
  std::vector<runtime::JoinHandle<void>> handles;  // dropped after the io threads, as above
  // A zero period keeps the task between its timer and the pool, where a stop must land safely.
  for (int round = 0; round < 20; ++round) {
    auto& handle = handles.emplace_back(spawn_pruner(*store, io.executor(), io.pool(), 0ms, clock));
    std::this_thread::sleep_for(2ms);
    handle.abort();
    auto joined = io.run(handle.join(), 10s);
    // Every round must end as a JoinError, however far the task had got when aborted.
    EXPECT_TRUE(std::holds_alternative<runtime::JoinError>(joined));
  }
  io.stop();
}

TEST(StoreConcurrency, WritesExportsAndRemovalsKeepCountsEqualToLines) {
  TempRoot tmp;
  auto created = LocalTsdb::create(tmp.path, 48, 2048);
  ASSERT_TRUE(created.ok());
  auto store = *created;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> ts{1'000};

  std::thread writer([&] {
    while (!stop.load()) {
      // Each batch advances 10,000 ms, so the 50 samples of one batch share a time.
      int64_t t = ts.fetch_add(10'000);
      std::vector<Sample> batch;
      for (int i = 0; i < 50; ++i)
        batch.push_back(Sample{"m", {{"i", std::to_string(i)}}, t, double(i)});
      (void)store->write_samples(batch);
    }
  });
  std::thread exporter([&] {
    while (!stop.load()) {
      auto stream = store->start_export({}, {}, std::nullopt);
      if (stream.ok()) (void)stream->read_all();
    }
  });
  std::thread remover([&] {
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(5ms);
      std::error_code ec;
      // Errors are ignored since the writer may be recreating the directory at the same moment.
      fs::remove_all(tmp.path / "0-7200000", ec);
    }
  });
  remover.join();
  std::this_thread::sleep_for(20ms);
  stop.store(true);
  writer.join();
  exporter.join();

  ASSERT_LT(ts.load(), 7'200'000) << "the test must stay inside one block";
  // One more write after the races, then a flush, leaves the block's file and index on disk to
  // compare.
  ASSERT_TRUE(store->write_samples({Sample{"last", {}, ts.load(), 1.0}}).ok());
  ASSERT_TRUE(store->flush_current().ok());
  auto meta = read_block_index(tmp.path / "0-7200000");
  ASSERT_TRUE(meta.ok()) << meta.error().render();
  // The invariant under test: the index counts exactly the non-empty lines the file holds,
  // whatever removals interleaved.
  EXPECT_EQ(meta->samples, nonempty_lines(tmp.path / "0-7200000" / "samples.jsonl"));
  EXPECT_EQ(meta->metric_counts.at("last"), 1u);
}

// Awaits a write and then a flush, both run on the blocking pool, and yields true only if both
// succeeded.
boost::asio::awaitable<bool> write_then_flush(std::shared_ptr<LocalTsdb> store,
                                              runtime::BlockingPool& pool,
                                              std::vector<Sample> batch) {
  auto w = co_await write_samples_async(store, &pool, batch);
  auto f = co_await flush_current_async(store, pool);
  co_return w.ok() && f.ok();
}

TEST(StoreConcurrency, AsyncWriteAndFlushRunOnThePool) {
  TempRoot tmp;
  auto store = LocalTsdb::create(tmp.path, 48, 2048);
  ASSERT_TRUE(store.ok());
  korven_test::IoRunner io(4);
  EXPECT_TRUE(io.run(write_then_flush(*store, io.pool(), {Sample{"m", {}, 5, 1.0}})));
  EXPECT_EQ(nonempty_lines(tmp.path / "0-7200000" / "samples.jsonl"), 1u);
  EXPECT_TRUE(fs::exists(tmp.path / "0-7200000" / "index.json"));
}

}  // namespace
}  // namespace agent_core::tsdb
