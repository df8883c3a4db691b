#include "tsdb/store.hpp"

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "support/test_logging.hpp"
#include "support/tsdb_fixture.hpp"
#include "tsdb/block_writer.hpp"
#include "tsdb/export_stream.hpp"
#include "tsdb/line_splitter.hpp"
#include "tsdb/listing.hpp"
#include "tsdb/records.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace agent_core::tsdb {
namespace {

namespace fs = std::filesystem;
using korven_test::block_names;
using korven_test::body_of;
using korven_test::enter_mount_namespace;
using korven_test::expect_whole_sample_lines;
using korven_test::in_child;
using korven_test::kNoMount;
using korven_test::line_count;
using korven_test::make_block;
using korven_test::ManualSteadyClock;
using korven_test::metrics_of;
using korven_test::occurrences;
using korven_test::open_store;
using korven_test::sample;
using korven_test::sample_line_of;
using korven_test::slurp;
using korven_test::spit;
using korven_test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Store, CreateMakesRootAndReportsFailure) {
  TempDir tmp;
  ASSERT_NE(open_store(tmp.path() / "a" / "b"), nullptr);
  EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "b"));

  spit(tmp.path() / "file", "x");
  auto bad = LocalTsdb::create(tmp.path() / "file" / "store", 48, 2048);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "creating TSDB path " + (tmp.path() / "file" / "store").string());
  EXPECT_TRUE(bad.error().has_causes());
}

TEST(Store, BlocksByTimeAndExactFiles) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  ASSERT_TRUE(
      store
          ->write_samples({sample("korven_agent_errors_total", 0, 3.0, {{"collector", "gpu"}}),
                           sample("m", 7'199'999, 1.5)})
          .ok());
  const fs::path first = tmp.path() / "0-7200000";
  EXPECT_TRUE(fs::exists(first / "samples.jsonl"));
  EXPECT_FALSE(
      fs::exists(first / "meta.json"));  // nothing is indexed until a roll, snapshot or flush

  // A sample at the block end rolls: the first block gets its index files.
  ASSERT_TRUE(store->write_samples({sample("m", 7'200'000, 2.0)}).ok());
  EXPECT_EQ(slurp(first / "samples.jsonl"),
            "{\"metric\":\"korven_agent_errors_total\",\"labels\":{\"collector\":\"gpu\"},\"ts_"
            "ms\":0,\"value\":3.0}\n"
            "{\"metric\":\"m\",\"labels\":{},\"ts_ms\":7199999,\"value\":1.5}\n");
  auto meta = read_block_index(first);
  ASSERT_TRUE(meta.ok()) << meta.error().render();
  EXPECT_EQ(meta->samples, 2u);
  EXPECT_EQ(meta->metric_counts.at("m"), 1u);
  EXPECT_EQ(meta->label_hash_counts.at(16340418673627179428ULL), 1u);
  EXPECT_EQ(slurp(first / "meta.json"), slurp(first / "index.json"));

  ASSERT_TRUE(store->flush_current().ok());
  EXPECT_FALSE(store->open_block_meta());
  EXPECT_EQ(slurp(tmp.path() / "7200000-14400000" / "samples.jsonl"),
            "{\"metric\":\"m\",\"labels\":{},\"ts_ms\":7200000,\"value\":2.0}\n");
  EXPECT_TRUE(store->flush_current().ok());  // nothing open: nothing to do
}

TEST(Store, OlderSampleReopensTheOlderBlock) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store->write_samples({sample("m", 100, 1)}).ok());
  ASSERT_TRUE(store->write_samples({sample("m", 7'300'000, 2)}).ok());
  ASSERT_TRUE(store->write_samples({sample("m", 200, 3)}).ok());  // the clock stepped back
  EXPECT_TRUE(fs::exists(tmp.path() / "7200000-14400000" / "index.json"));
  ASSERT_TRUE(store->flush_current().ok());
  EXPECT_EQ(line_count(slurp(tmp.path() / "0-7200000" / "samples.jsonl")), 2u);
  EXPECT_EQ(read_block_index(tmp.path() / "0-7200000")->samples, 2u);  // the earlier line too
}

TEST(Store, LinesOverTheCapAreSkippedByReopenAndExport) {
  TempDir tmp;
  const fs::path block = tmp.path() / "0-7200000";
  // Every long line would read as a sample: only the cap sets them apart. The last one has no
  // line feed, as after a stop in the middle of a write.
  spit(block / "samples.jsonl", sample_line_of(100, "small", 1) + "\n" +
                                    sample_line_of(kMaxStoredLineBytes, "at_cap", 2) + "\n" +
                                    sample_line_of(kMaxStoredLineBytes + 1, "over_cap", 3) + "\n" +
                                    sample_line_of(100, "after", 4) + "\n" +
                                    sample_line_of(kMaxStoredLineBytes + 1, "torn_over", 5));
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store->write_samples({sample("new", 10, 1)}).ok());  // reopens the block
  ASSERT_TRUE(store->snapshot_current().ok());
  auto meta = read_block_index(block);
  ASSERT_TRUE(meta.ok()) << meta.error().render();
  EXPECT_EQ(meta->metric_counts, (std::unordered_map<std::string, uint64_t>{
                                     {"small", 1}, {"at_cap", 1}, {"after", 1}, {"new", 1}}));
  // The line after the torn long one starts on a line of its own.
  EXPECT_EQ(metrics_of(body_of(store->start_export({}, {}, std::nullopt))),
            (std::vector<std::string>{"small", "at_cap", "after", "new"}));
}

// A stored line as any writer may have put it there, names included.
std::string stored_line(const std::string& metric, const Labels& labels, int64_t ts) {
  std::string out;
  append_sample_json(out, Sample{metric, labels, ts, 1.0});
  return out + "\n";
}

TEST(Store, NamesThatAreNotNamesAreNoSampleToAnyReader) {
  struct Case {
    const char* what;
    std::string metric;
    Labels labels;
    bool sample;
  } cases[] = {
      {"plain", "m", {{"a", "1"}}, true},
      {"colon, digits, underscores", "_a:b_1", {{"_x9", "1"}, {"__y", "2"}}, true},
      {"line feed in the metric", "m\nforged_x 1", {}, false},
      {"empty metric", "", {{"a", "1"}}, false},
      {"metric starting with a digit", "1m", {}, false},
      {"blank in the metric", "m x", {}, false},
      {"braces in the metric", "m{a=\"1\"}", {}, false},
      {"letter outside ASCII", "m\xc3\xa9", {}, false},
      {"line feed in a label name", "m", {{"a\"} 9 9\nforged_y{b", "1"}}, false},
      {"empty label name", "m", {{"", "1"}}, false},
      {"colon in a label name", "m", {{"a:b", "1"}}, false},
      {"label name starting with a digit", "m", {{"1a", "1"}}, false},
      {"the reserved label name that renames the metric", "m", {{"__name__", "forged"}}, false},
      {"one bad label among good ones", "m", {{"a", "1"}, {"b-c", "2"}}, false},
  };
  TempDir tmp;
  const fs::path rebuilt = tmp.path() / "0-7200000";
  const fs::path reopened = tmp.path() / "7200000-14400000";
  std::string a, b;
  std::vector<std::string> want;  // the export's lines, sorted
  std::unordered_map<std::string, uint64_t> counts;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    a += stored_line(c.metric, c.labels, int64_t(i));
    b += stored_line(c.metric, c.labels, 7'200'000 + int64_t(i));
    if (!c.sample) continue;
    Labels sorted = c.labels;
    normalize_labels(sorted);
    want.push_back(format_export_line(Sample{c.metric, sorted, int64_t(i), 1.0}));
    want.push_back(format_export_line(Sample{c.metric, sorted, 7'200'000 + int64_t(i), 1.0}));
    counts[c.metric] += 1;
  }
  spit(rebuilt / "samples.jsonl", a);
  // The reopened block's last line has no line feed: one with such a name is cut off.
  std::string torn = stored_line("m\nforged_z 1", {}, 7'200'100);
  torn.pop_back();
  spit(reopened / "samples.jsonl", b + torn);

  auto store = open_store(tmp.path());
  ASSERT_TRUE(store->write_samples({sample("new", 7'200'200, 1)}).ok());  // the reopen count
  ASSERT_TRUE(store->snapshot_current().ok());
  EXPECT_EQ(store->rebuild_stale_indexes(), 1u);
  auto from_rebuild = read_block_index(rebuilt);
  auto from_reopen = read_block_index(reopened);
  ASSERT_TRUE(from_rebuild.ok() && from_reopen.ok());
  EXPECT_EQ(from_rebuild->metric_counts, counts);
  EXPECT_EQ(from_rebuild->samples, 2u);
  counts["new"] = 1;
  EXPECT_EQ(from_reopen->metric_counts, counts);
  EXPECT_EQ(from_reopen->samples, 3u);
  EXPECT_EQ(slurp(reopened / "samples.jsonl"), b + stored_line("new", {}, 7'200'200));

  want.push_back("new 7200200 1.000000");
  std::sort(want.begin(), want.end());
  const std::string body = body_of(store->start_export({}, {}, std::nullopt));
  std::vector<std::string> lines;
  std::stringstream ss(body);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, want);
}

TEST(Store, FailedBlockCreationLeavesNoBlockAndRetries) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  spit(tmp.path() / "0-7200000", "not a directory");
  auto r = store->write_samples({sample("m", 1, 1)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "creating block dir " + (tmp.path() / "0-7200000").string());
  EXPECT_FALSE(store->open_block_meta());
  fs::remove(tmp.path() / "0-7200000");
  ASSERT_TRUE(store->write_samples({sample("m", 2, 1)}).ok());
  EXPECT_TRUE(store->open_block_meta());
}

TEST(Store, OneProcessPerStore) {
  TempDir tmp;
  auto first = open_store(tmp.path());
  auto second = LocalTsdb::create(tmp.path(), 48, 2048);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().chain(),
            (std::vector<std::string>{"locking TSDB path " + tmp.path().string(),
                                      "in use by another process"}));
  // The lock file is no block: it is neither listed nor pruned.
  EXPECT_TRUE(first->list_blocks()->empty());
  ASSERT_TRUE(first->prune(INT64_MAX).ok());
  EXPECT_TRUE(fs::exists(tmp.path() / LocalTsdb::kLockFile));

  // The lock holds whatever becomes of its file: removed, or replaced by a new one.
  fs::remove(tmp.path() / LocalTsdb::kLockFile);
  auto without_file = LocalTsdb::create(tmp.path(), 48, 2048);
  ASSERT_FALSE(without_file.ok());
  EXPECT_EQ(without_file.error().chain().back(), "in use by another process");
  spit(tmp.path() / LocalTsdb::kLockFile, "");
  EXPECT_FALSE(LocalTsdb::create(tmp.path(), 48, 2048).ok());
  first.reset();
  EXPECT_TRUE(LocalTsdb::create(tmp.path(), 48, 2048).ok());  // given back with the store
}

// When the store's directory is moved away and another takes its name, the lock is taken again
// on the new one before anything is written there.
TEST(Store, DirectoryReplacedWhileOpenIsLockedAgainOrLeftAlone) {
  TempDir tmp;
  const fs::path root = tmp.path() / "store";
  auto first = open_store(root);
  ASSERT_TRUE(first->write_samples({sample("first", 40'000, 1)}).ok());
  fs::rename(root, tmp.path() / "moved");
  fs::create_directories(root);
  auto second = open_store(root);  // the new directory is nobody's yet
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->write_samples({sample("second", 40'000, 2)}).ok());

  auto refused = first->write_samples({sample("first", 80'000, 3)});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().chain(), (std::vector<std::string>{"locking TSDB path " + root.string(),
                                                               "in use by another process"}));
  EXPECT_FALSE(first->snapshot_current().ok());
  // Nor does its pruner remove anything there, even what its own retention has expired.
  make_block(root, 0, 1, 10);
  auto pruned = first->prune(100 * 3'600'000);
  EXPECT_FALSE(pruned.ok());
  EXPECT_TRUE(fs::exists(root / block_dir_name(0, 1)));
  fs::remove_all(root / block_dir_name(0, 1));
  ASSERT_TRUE(second->flush_current().ok());
  EXPECT_EQ(metrics_of(body_of(second->start_export({}, {}, std::nullopt))),
            std::vector<std::string>{"second"});

  // Given back: the first takes the directory again, and so it does one made anew.
  second.reset();
  ASSERT_TRUE(first->write_samples({sample("first", 120'000, 4)}).ok());
  EXPECT_THAT(slurp(root / "0-7200000" / "samples.jsonl"), HasSubstr("\"value\":4.0"));
  EXPECT_THAT(slurp(tmp.path() / "moved" / "0-7200000" / "samples.jsonl"),
              Not(HasSubstr("\"value\":4.0")));
  fs::remove_all(root);
  ASSERT_TRUE(first->write_samples({sample("first", 160'000, 5)}).ok());
  EXPECT_FALSE(LocalTsdb::create(root, 48, 2048).ok());
  auto flushed = first->flush_current();
  ASSERT_TRUE(flushed.ok()) << flushed.error().render();
  EXPECT_THAT(slurp(root / "0-7200000" / "samples.jsonl"), HasSubstr("\"value\":5.0"));
}

TEST(Store, ASnapshotAfterTheDirectoryWasReplacedByAFreeOneLocksItAgain) {
  TempDir tmp;
  const fs::path root = tmp.path() / "store";
  auto store = open_store(root);
  ASSERT_TRUE(store->write_samples({sample("before", 40'000, 1)}).ok());
  fs::rename(root, tmp.path() / "moved");
  fs::create_directories(root);
  // The open block was left in the moved directory; the export's snapshot locks the new one.
  auto snapshot = store->snapshot_current();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().render();
  EXPECT_FALSE(LocalTsdb::create(root, 48, 2048).ok());
  ASSERT_TRUE(store->write_samples({sample("after", 80'000, 2)}).ok());
  ASSERT_TRUE(store->flush_current().ok());
  EXPECT_THAT(slurp(root / "0-7200000" / "samples.jsonl"), HasSubstr("\"after\""));
}

// Two agents' stores: the first's directory is moved away and the second's takes its name, while
// the second agent holds it locked.
class SwappedRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = open_store(root_);
    second_ = open_store(other_);
    ASSERT_NE(first_, nullptr);
    ASSERT_NE(second_, nullptr);
  }
  void swap() {
    fs::rename(root_, moved_);
    fs::rename(other_, root_);
  }
  // Lines of `metric` in a block of `dir`, over several pieces of an export.
  static void fill(const fs::path& dir, const char* block, const std::string& metric) {
    std::string text;
    while (text.size() < 3 * ExportStream::kChunkBytes)
      text += sample_line_of(200, metric, 1) + "\n";
    spit(dir / block / "samples.jsonl", text);
  }

  TempDir tmp_;
  const fs::path root_ = tmp_.path() / "store";
  const fs::path moved_ = tmp_.path() / "moved";
  const fs::path other_ = tmp_.path() / "other";
  std::shared_ptr<LocalTsdb> first_;
  std::shared_ptr<LocalTsdb> second_;
};

TEST_F(SwappedRoot, APruneGoesOnInTheDirectoryItLocked) {
  const std::set<std::string> blocks{"0-1", "1-2", "2-3"};
  for (const auto& dir : {root_, other_}) {
    for (const auto& b : blocks) spit(dir / b / "samples.jsonl", std::string(100, 'x'));
  }
  bool swapped = false;
  first_->set_prune_hook([&](const fs::path&) {
    if (!std::exchange(swapped, true)) swap();
  });
  ASSERT_TRUE(first_->prune(100 * 3'600'000).ok());  // every block expired
  ASSERT_TRUE(swapped);
  EXPECT_TRUE(block_names(moved_).empty());
  EXPECT_EQ(block_names(root_), blocks);  // the second agent's, untouched
}

TEST_F(SwappedRoot, AnExportReadsOnlyTheDirectoryItListed) {
  for (const char* block : {"0-7200000", "7200000-14400000"}) {
    fill(root_, block, "mine");
    fill(other_, block, "theirs");
  }
  auto stream = first_->start_export({}, {}, std::nullopt);  // the first piece is read
  ASSERT_TRUE(stream.ok());
  swap();
  auto rest = stream->read_all();
  ASSERT_TRUE(rest.ok()) << rest.error().render();
  const std::vector<std::string> metrics = metrics_of(*rest);
  EXPECT_EQ(size_t(std::count(metrics.begin(), metrics.end(), "mine")), metrics.size());
  EXPECT_EQ(metrics.size(), line_count(slurp(moved_ / "0-7200000" / "samples.jsonl")) +
                                line_count(slurp(moved_ / "7200000-14400000" / "samples.jsonl")));
}

TEST_F(SwappedRoot, AStopWritesTheBufferedSamplesWhereTheAgentHoldsThem) {
  ASSERT_TRUE(first_->write_samples({sample("kept", 10, 1), sample("kept", 20, 2)}).ok());
  swap();
  // The new directory is the second agent's: no batch goes there, and nothing is pruned there.
  EXPECT_FALSE(first_->write_samples({sample("refused", 30, 3)}).ok());
  EXPECT_FALSE(first_->prune(100 * 3'600'000).ok());
  auto flushed = first_->flush_current();
  ASSERT_TRUE(flushed.ok()) << flushed.error().render();

  const fs::path block = moved_ / "0-7200000";
  expect_whole_sample_lines(slurp(block / "samples.jsonl"), 2);
  auto index = read_block_index(block);
  ASSERT_TRUE(index.ok()) << index.error().render();
  EXPECT_EQ(index->samples, 2u);
  EXPECT_TRUE(index_covers_file(block));
  EXPECT_TRUE(block_names(root_).empty());
}

// The writer stores no line that every reader would skip: the sample is neither written nor
// counted, with a warning at most once a minute; a line at the cap is stored and exported.
TEST(Store, SampleOverTheLineCapIsRefused) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  ManualSteadyClock clock;
  store->set_steady_clock(clock.fn());
  // A label value that makes the sample's stored line exactly `bytes` long.
  auto of_line = [](size_t bytes, std::string metric, int64_t ts) {
    Sample s = sample(std::move(metric), ts, 1, {{"pad", ""}});
    std::string json;
    append_sample_json(json, s);
    s.labels[0].second.assign(bytes - json.size(), 'x');
    return s;
  };
  testing::internal::CaptureStdout();
  korven_test::install_test_logger(LogLevel::Warn);
  ASSERT_TRUE(
      store
          ->write_samples({sample("small", 10, 1), of_line(kMaxStoredLineBytes + 1, "over", 20),
                           of_line(kMaxStoredLineBytes, "at_cap", 10),
                           // Of a block of its own: it opens none.
                           of_line(kMaxStoredLineBytes + 1, "over", 7'200'000)})
          .ok());
  *clock.now += std::chrono::seconds(59);
  ASSERT_TRUE(store->write_samples({of_line(2 * kMaxStoredLineBytes, "over", 30)}).ok());
  const std::string first_minute = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  *clock.now += std::chrono::seconds(1);
  ASSERT_TRUE(store->write_samples({of_line(kMaxStoredLineBytes + 1, "over", 40)}).ok());
  const std::string next_minute = testing::internal::GetCapturedStdout();

  ASSERT_TRUE(store->snapshot_current().ok());
  EXPECT_EQ(block_names(tmp.path()), std::set<std::string>{"0-7200000"});
  auto meta = read_block_index(tmp.path() / "0-7200000");
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->samples, 2u);
  EXPECT_EQ(meta->metric_counts,
            (std::unordered_map<std::string, uint64_t>{{"small", 1}, {"at_cap", 1}}));
  EXPECT_EQ(metrics_of(body_of(store->start_export({}, {}, std::nullopt))),
            (std::vector<std::string>{"small", "at_cap"}));
  const std::string warning = "local TSDB refused a sample of over: its stored line of ";
  EXPECT_EQ(occurrences(first_minute, warning), 1u) << first_minute;
  EXPECT_THAT(first_minute, HasSubstr(warning + std::to_string(kMaxStoredLineBytes + 1) +
                                      " bytes is over the 1 MiB line cap"));
  EXPECT_THAT(next_minute, HasSubstr(" (2 more refused since the last such warning)"));
}

// The holes of a sparse file hold no line and cost nothing on disk: the export and the count of a
// reopened block read its lines and pass over the holes, one inside the file and one at its end,
// whatever the file's length.
TEST(Store, TheHolesOfASparseFileAreNotRead) {
  constexpr off_t kHole = off_t(64) << 20;
  TempDir tmp;
  const fs::path samples = tmp.path() / "0-7200000" / "samples.jsonl";
  const std::string a = "{\"metric\":\"a\",\"labels\":{},\"ts_ms\":1,\"value\":1}\n";
  const std::string b = "{\"metric\":\"b\",\"labels\":{},\"ts_ms\":2,\"value\":2}\n";
  spit(samples, a);
  {
    UniqueFd fd(::open(samples.c_str(), O_WRONLY | O_CLOEXEC));
    const std::string after = "x\n" + b;  // "x" ends the line the hole falls in
    ASSERT_EQ(::pwrite(fd.get(), after.data(), after.size(), off_t(a.size()) + kHole),
              ssize_t(after.size()));
    ASSERT_EQ(::ftruncate(fd.get(), off_t(a.size() + after.size()) + 2 * kHole), 0);
  }
  auto store = open_store(tmp.path(), UINT64_MAX);
  auto stream = store->start_export({}, {}, std::nullopt);
  ASSERT_TRUE(stream.ok());
  auto body = stream->read_all();
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "a 1 1.000000\nb 2 2.000000");
  EXPECT_LT(stream->bytes_read(), uint64_t(1) << 20);

  UniqueFd fd(::open(samples.c_str(), O_RDONLY | O_CLOEXEC));
  BlockMeta meta;
  auto found = scan_stored_lines(fd.get(), meta);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(meta.samples, 2u);
  EXPECT_LT(found->bytes_read, uint64_t(1) << 20);
  EXPECT_EQ(found->tail_start, a.size() + kHole + 2 + b.size());
  EXPECT_FALSE(found->tail_is_sample);
}

// A hole of a sparse file reads as zeros, so it spoils the line it falls in and no other, where
// everything lies on the file system's 4 KiB bounds and the hole begins where a reader's piece
// ends: a line that begins where the data after the hole begins is spoiled (the zeros begin it),
// and so is one that the hole cuts in two; the line after either, on a bound too, is read. The
// export and the count of a reopened block read alike.
TEST(Store, AHoleSpoilsOnlyTheLineItFallsIn) {
  constexpr size_t kBound = 4096;
  constexpr size_t kPiece = ExportStream::kChunkBytes;  // read at once, from a bound
  const std::string a = sample_line_of(kBound - 1, "a", 1) + "\n";
  const std::string cut = sample_line_of(2 * kBound - 1, "cut", 2) + "\n";
  const std::string c = sample_line_of(100, "c", 3) + "\n";
  auto lines_of_a = [&](size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += a;
    return text;
  };
  struct Case {
    const char* what;
    std::string before;  // at 0 up to kPiece, then a hole up to 2 * kPiece
    std::string after;   // at 2 * kPiece, up to a bound, then the line "c" and a hole to the end
    uint64_t a_lines;
  } cases[] = {
      {"a line begins where the data does", lines_of_a(kPiece / kBound),
       sample_line_of(kBound - 1, "b", 2) + "\n", kPiece / kBound},
      {"a line cut by the hole", lines_of_a(kPiece / kBound - 1) + cut.substr(0, kBound),
       cut.substr(kBound), kPiece / kBound - 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(k.before.size(), kPiece);
    ASSERT_EQ(k.after.size(), kBound);
    TempDir tmp;
    const fs::path samples = tmp.path() / "0-7200000" / "samples.jsonl";
    spit(samples, k.before);
    {
      UniqueFd fd(::open(samples.c_str(), O_WRONLY | O_CLOEXEC));
      const std::string tail = k.after + c;
      const off_t data_at = off_t(2 * kPiece);
      ASSERT_EQ(::pwrite(fd.get(), tail.data(), tail.size(), data_at), ssize_t(tail.size()));
      ASSERT_EQ(::ftruncate(fd.get(), data_at + off_t(tail.size() + 8 * kBound)), 0);
      const off_t data = ::lseek(fd.get(), off_t(kPiece), SEEK_DATA);
      if (::lseek(fd.get(), 0, SEEK_HOLE) != off_t(kPiece) || data != data_at)
        GTEST_SKIP() << "the file system here does not tell holes on 4 KiB bounds";
    }
    std::vector<std::string> expected(k.a_lines, "a");
    expected.push_back("c");
    auto store = open_store(tmp.path(), UINT64_MAX);
    EXPECT_EQ(metrics_of(body_of(store->start_export({}, {}, std::nullopt))), expected);
    UniqueFd fd(::open(samples.c_str(), O_RDONLY | O_CLOEXEC));
    BlockMeta meta;
    ASSERT_TRUE(scan_stored_lines(fd.get(), meta).ok());
    EXPECT_EQ(meta.metric_counts, (decltype(meta.metric_counts){{"a", k.a_lines}, {"c", 1}}));
  }
}

// The open block's directory renamed away while it is open, alone or with a link put in its place:
// its lines end there with their index, nothing goes through the link, and the next write opens
// the block anew under its name, where the listing and the export find it.
TEST(Store, AnOpenBlockMovedAwayEndsThereAndOpensAnew) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link in its place" : "renamed away");
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    const fs::path outside = tmp.path() / "outside";
    const fs::path block = root / "0-7200000";
    fs::create_directories(outside);
    auto store = open_store(root, UINT64_MAX);
    ASSERT_TRUE(store->write_samples({sample("before", 1'000, 1)}).ok());
    fs::rename(block, root / "moved");
    if (link) {
      fs::create_directory_symlink(outside, block);
      EXPECT_FALSE(store->write_samples({sample("lost", 2'000, 2)}).ok());
      fs::remove(block);
    }
    ASSERT_TRUE(store->write_samples({sample("after", 3'000, 3)}).ok());
    auto stream = store->start_export({}, {}, std::nullopt);
    ASSERT_TRUE(stream.ok());
    auto body = stream->read_all();
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, "after 3000 3.000000");
    EXPECT_EQ(slurp(root / "moved" / "samples.jsonl"),
              "{\"metric\":\"before\",\"labels\":{},\"ts_ms\":1000,\"value\":1.0}\n");
    auto index = read_block_index(root / "moved");
    ASSERT_TRUE(index.ok());
    EXPECT_EQ(index->samples, 1u);
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

// An export that comes right after the open block's directory was renamed away and another put
// under its name, before any write, reads the block now under the name, not the file the writer
// held; the lines the writer held end in the directory moved away, with their index.
TEST(Store, AnExportRightAfterTheOpenBlockMovedReadsTheBlockUnderItsName) {
  TempDir tmp;
  const fs::path block = tmp.path() / "0-7200000";
  auto store = open_store(tmp.path(), UINT64_MAX);
  ASSERT_TRUE(store->write_samples({sample("old", 1'000, 1)}).ok());
  fs::rename(block, tmp.path() / "moved");
  spit(block / "samples.jsonl", "{\"metric\":\"new\",\"labels\":{},\"ts_ms\":2000,\"value\":2}\n");
  EXPECT_EQ(body_of(store->start_export({}, {}, std::nullopt)), "new 2000 2.000000");
  auto index = read_block_index(tmp.path() / "moved");
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->samples, 1u);
}

// A directory from elsewhere mounted over the open block's directory hides it but does not move
// it: the writer goes on in its own directory, the export reads the writer's file, and nothing is
// written into what is mounted.
TEST(Store, AMountOverTheOpenBlocksDirectoryIsNoMove) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  const int status = in_child([&] {
    if (!enter_mount_namespace()) return kNoMount;
    auto store = LocalTsdb::create(root, UINT64_MAX, 2048);
    if (!store.ok() || !(*store)->write_samples({sample("own", 1'000, 1)}).ok()) return 1;
    if (::mount(outside.c_str(), (root / "0-7200000").c_str(), nullptr, MS_BIND, nullptr) != 0)
      return kNoMount;
    if (!(*store)->write_samples({sample("own", 2'000, 2)}).ok()) return 2;
    auto stream = (*store)->start_export({}, {}, std::nullopt);
    auto body = stream.ok() ? stream->read_all() : Result<std::string>(Error("no export"));
    if (!body.ok() || *body != "own 1000 1.000000\nown 2000 2.000000") return 3;
    if (!fs::is_empty(outside)) return 4;
    return 0;
  });
  if (status == kNoMount) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(status, 0) << "1: no store, 2: the write failed, 3: the wrong lines, 4: something "
                          "written into the mount";
}

}  // namespace
}  // namespace agent_core::tsdb
