/*
 * Tests how the store writes samples into block directory 0-7200000: a buffered samples.jsonl plus
 * an index of sample, metric and label-hash counts. Each test opens a store in a temporary
 * directory, writes batches, then reads the files back. Several damage the block between calls:
 * removing it, appending torn lines, putting a file in its place, or lowering the file size limit.
 * They check that the writer recovers without losing or double counting lines. flush_current
 * leaves file and index on disk; snapshot_current writes them and keeps the block open.
 */
#include "tsdb/block_writer.hpp"

#include "support/tsdb_fixture.hpp"
#include "tsdb/listing.hpp"
#include "tsdb/records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace agent_core::tsdb {
namespace {

namespace fs = std::filesystem;
using korven_test::block_names;
using korven_test::body_of;
using korven_test::expect_whole_sample_lines;
using korven_test::line_count;
using korven_test::open_store;
using korven_test::sample;
using korven_test::slurp;
using korven_test::spit;
using korven_test::TempDir;
using ::testing::HasSubstr;

TEST(Store, EmptyBatchTouchesNothingAndExistingFileIsAppended) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  // An empty batch must not create the block directory.
  ASSERT_TRUE(store->write_samples({}).ok());
  EXPECT_TRUE(block_names(tmp.path()).empty());

  // A file present before this store first writes to the block is appended to rather than
  // replaced.
  spit(tmp.path() / "0-7200000" / "samples.jsonl", "earlier line\n");
  ASSERT_TRUE(store->write_samples({sample("m", 10, 1.0)}).ok());
  ASSERT_TRUE(store->flush_current().ok());
  const std::string text = slurp(tmp.path() / "0-7200000" / "samples.jsonl");
  EXPECT_EQ(text, "earlier line\n{\"metric\":\"m\",\"labels\":{},\"ts_ms\":10,\"value\":1.0}\n");
  EXPECT_EQ(read_block_index(tmp.path() / "0-7200000")->samples, 1u);  // this writer's count only
}

TEST(Store, FlushRule) {
  struct Case {
    int64_t t;  // batch time; the block starts at 0
    // Lines in the file right after the first batch, before any explicit flush.
    size_t lines_on_disk;
  } cases[] = {{29'999, 0}, {30'000, 1}, {45'000, 1}};
  for (const auto& c : cases) {
    TempDir tmp;
    auto store = open_store(tmp.path());
    ASSERT_TRUE(
        store->write_samples({sample("a", c.t, 1), sample("b", c.t, 2), sample("c", c.t, 3)}).ok());
    EXPECT_EQ(line_count(slurp(tmp.path() / "0-7200000" / "samples.jsonl")), c.lines_on_disk)
        << c.t;
    // The next batch 30 s later flushes after its first sample: the earlier batch is then on disk.
    ASSERT_TRUE(
        store->write_samples({sample("a", c.t + 30'000, 1), sample("b", c.t + 30'000, 2)}).ok());
    // Three lines from the first batch plus the flushing sample; the second sample of this batch
    // is still buffered.
    EXPECT_EQ(line_count(slurp(tmp.path() / "0-7200000" / "samples.jsonl")), 4u) << c.t;
  }
}

TEST(Store, FullBufferGoesToTheFile) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  std::vector<Sample> batch;
  for (int i = 0; i < 200; ++i) batch.push_back(sample("metric_with_a_longish_name", 1, i));
  ASSERT_TRUE(store->write_samples(batch).ok());
  const std::string text = slurp(tmp.path() / "0-7200000" / "samples.jsonl");
  // Batch time 1 is far from the flush rule, so only a full buffer can have put these bytes on
  // disk.
  EXPECT_GT(text.size(), 0u);
  // A line may still sit in the buffer, so the file can hold fewer than 200 lines.
  EXPECT_LE(line_count(text), 200u);
  ASSERT_TRUE(store->snapshot_current().ok());
  EXPECT_EQ(line_count(slurp(tmp.path() / "0-7200000" / "samples.jsonl")), 200u);
  ASSERT_TRUE(store->open_block_meta());  // a snapshot leaves the block open
  // After a snapshot both files hold the same index text.
  EXPECT_EQ(slurp(tmp.path() / "0-7200000" / "meta.json"),
            slurp(tmp.path() / "0-7200000" / "index.json"));
}

TEST(Store, ReopenedBlockCountsTheLinesItAlreadyHolds) {
  TempDir tmp;
  const fs::path block = tmp.path() / "0-7200000";
  {
    auto first = open_store(tmp.path());
    ASSERT_TRUE(
        first->write_samples({sample("gone", 10, 1), sample("m", 10, 2, {{"a", "1"}})}).ok());
    ASSERT_TRUE(first->flush_current().ok());
  }
  // A damaged line in the middle, and a last line cut short by a stop in the middle of a write.
  std::ofstream(block / "samples.jsonl", std::ios::app)
      << "{\"metric\":\"bad\n{\"metric\":\"cut\",\"lab";

  auto second = open_store(tmp.path());  // the restart: "gone" is no longer collected
  ASSERT_TRUE(second->write_samples({sample("m", 40'000, 3, {{"a", "1"}})}).ok());
  ASSERT_TRUE(second->snapshot_current().ok());
  auto meta = read_block_index(block);
  ASSERT_TRUE(meta.ok()) << meta.error().render();
  // Three: gone and the first m, counted when the block is reopened, plus the new m. The damaged
  // and cut lines count for nothing.
  EXPECT_EQ(meta->samples, 3u);
  EXPECT_EQ(meta->metric_counts,
            (std::unordered_map<std::string, uint64_t>{{"gone", 1}, {"m", 2}}));
  // Both m samples carry a=1, and gone is the only sample without labels.
  EXPECT_EQ(meta->label_hash_counts.at(labels_hash({{"a", "1"}})), 2u);
  EXPECT_EQ(meta->label_hash_counts.at(labels_hash({})), 1u);

  // A metric this store no longer writes is still exported from the lines in the block.
  EXPECT_EQ(body_of(second->start_export({}, {}, std::vector<std::string>{"gone"})),
            "gone 10 1.000000");
  // The new sample starts a line of its own after the cut one.
  EXPECT_EQ(body_of(second->start_export({}, {}, std::nullopt)),
            "gone 10 1.000000\nm{a=\"1\"} 10 2.000000\nm{a=\"1\"} 40000 3.000000");
}

TEST(Store, BlockRemovedWhileOpenIsRecreatedAndNothingLaterIsLost) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  const fs::path block = tmp.path() / "0-7200000";
  ASSERT_TRUE(store->write_samples({sample("m", 40'000, 1), sample("m", 40'000, 2)}).ok());
  ASSERT_TRUE(store->snapshot_current().ok());
  ASSERT_TRUE(store->write_samples({sample("n", 50'000, 3)}).ok());  // still in the buffer
  fs::remove_all(block);                                             // pruned under the budget

  // This batch finds the directory gone and recreates it, keeping the buffered n sample from
  // 50,000.
  ASSERT_TRUE(store->write_samples({sample("n", 60'000, 4), sample("n", 60'000, 5)}).ok());
  ASSERT_TRUE(store->flush_current().ok());
  const std::string text = slurp(block / "samples.jsonl");
  // n at 3, 4 and 5; the two m lines were deleted with the directory.
  EXPECT_EQ(line_count(text), 3u) << text;
  EXPECT_THAT(text, HasSubstr("\"value\":3.0"));
  auto meta = read_block_index(block);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->samples, 3u);
  EXPECT_EQ(meta->metric_counts.at("n"), 3u);
  // The recreated block's counts start from zero, so the removed m samples are not counted.
  EXPECT_EQ(meta->metric_counts.count("m"), 0u);
}

TEST(Store, RevivalThatFailsKeepsTheBufferForTheNextBatch) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  const fs::path block = tmp.path() / "0-7200000";
  ASSERT_TRUE(store->write_samples({sample("m", 10, 1), sample("m", 10, 2)}).ok());  // buffered
  fs::remove_all(block);
  // A regular file where the directory belongs makes recreating the block fail.
  spit(block, "a file where the block was");
  // The failing batch's own sample is refused, but the two buffered samples are kept.
  auto failed = store->write_samples({sample("m", 20, 3)});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "creating block dir " + block.string());

  // With the path cleared, the next batch recreates the block and the kept buffer reaches the
  // file.
  fs::remove(block);
  ASSERT_TRUE(store->write_samples({sample("m", 30, 4)}).ok());
  ASSERT_TRUE(store->flush_current().ok());
  const std::string text = slurp(block / "samples.jsonl");
  EXPECT_EQ(line_count(text), 3u) << text;  // 1, 2 and 4; 3 was refused with the error
  EXPECT_EQ(read_block_index(block)->samples, 3u);
}

// Lowers the file size limit for one scope, so that writes past it are cut short and then fail
// as on a full disk; SIGXFSZ is ignored meanwhile.
class FileSizeLimit {
 public:
  // Saves the soft and hard file size limits and the SIGXFSZ handler, then lowers only the soft
  // limit.
  explicit FileSizeLimit(uint64_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG (errno 27) instead of ending
    // the process.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lowered = old_;
    lowered.rlim_cur = rlim_t(bytes);
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Restores the saved limit and handler so writes after the scope are unrestricted again.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit old_ {};
  void (*old_handler_)(int) = nullptr;
};

TEST(Store, FailedWriteCutsTheFileBackAndKeepsItsLines) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  const fs::path file = tmp.path() / "0-7200000" / "samples.jsonl";
  ASSERT_TRUE(store->write_samples({sample("m", 10, 1)}).ok());
  ASSERT_TRUE(store->snapshot_current().ok());
  const uint64_t before = fs::file_size(file);

  // One line too long for the buffer goes to the file directly.
  const Sample huge = sample("m", 20, 1, {{"v", std::string(kWriteBufferBytes, 'v')}});
  std::vector<Sample> batch;
  for (int i = 0; i < 20; ++i) batch.push_back(sample("m", 20, i, {{"i", std::to_string(i)}}));
  {
    FileSizeLimit limit(before + 30);  // room for a piece of one line only
    auto direct = store->write_samples({huge});
    ASSERT_FALSE(direct.ok());
    // A direct write reports the sample context, then the file, then the OS error.
    EXPECT_EQ(direct.error().chain(),
              (std::vector<std::string>{"writing sample", "writing samples file " + file.string(),
                                        "File too large (os error 27)"}));
    // The part of the huge line written before the limit was hit is truncated away, so the file is
    // back at its earlier size.
    EXPECT_EQ(fs::file_size(file), before);

    ASSERT_TRUE(store->write_samples(batch).ok());                  // buffered
    auto flushed = store->write_samples({sample("m", 30'010, 0)});  // the flush rule
    ASSERT_FALSE(flushed.ok());
    // A failed flush names only the file, with no per-sample context.
    EXPECT_EQ(flushed.error().chain(),
              (std::vector<std::string>{"writing samples file " + file.string(),
                                        "File too large (os error 27)"}));
    // Nothing of the failed flush stays in the file; its lines stay buffered.
    EXPECT_EQ(fs::file_size(file), before);
  }
  // Room again: the lines kept in the buffer land after the last whole line.
  ASSERT_TRUE(store->write_samples({sample("m", 30'020, 0)}).ok());
  ASSERT_TRUE(store->write_samples({huge}).ok());
  ASSERT_TRUE(store->snapshot_current().ok());
  // 24 lines: the sample at 10, the 20 buffered ones, the samples at 30,010 and 30,020, and the
  // huge line written the second time.
  expect_whole_sample_lines(slurp(file), 24);
  EXPECT_EQ(read_block_index(file.parent_path())->samples, 24u);
}

TEST(Store, ReopenedBlockEndsOrCutsItsLastLine) {
  const std::string good = R"({"metric":"g","labels":{},"ts_ms":1,"value":1.0})";
  const std::string added = R"({"metric":"m","labels":{},"ts_ms":40000,"value":2.0})";
  struct Case {
    const char* what;
    std::string before;
    std::string after;  // the file once one more sample is written
    // Samples in the index, whole lines already in the file included.
    uint64_t counted;
  } cases[] = {
      {"whole lines stay", good + "\n", good + "\n" + added + "\n", 2},
      {"a last sample gets its line feed", good, good + "\n" + added + "\n", 2},
      {"a torn line is cut", good + "\n{\"metric\":\"cut\",\"lab", good + "\n" + added + "\n", 2},
      {"a torn character is cut", good + "\n{\"metric\":\"m\",\"labels\":{\"mount\":\"/mnt/\xc3",
       good + "\n" + added + "\n", 2},
      {"blanks are cut", good + "\n   ", good + "\n" + added + "\n", 2},
      {"a file of one torn line is emptied", "{\"metric\":\"m\"", added + "\n", 1},
  };
  // Each case reopens a fresh store on a file left as shown. The expected file has a bare last
  // line ended, or a torn tail cut back to the last line feed, before the new line.
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path file = tmp.path() / "0-7200000" / "samples.jsonl";
    spit(file, c.before);
    auto store = open_store(tmp.path());
    ASSERT_TRUE(store->write_samples({sample("m", 40'000, 2)}).ok());
    ASSERT_TRUE(store->snapshot_current().ok());
    EXPECT_EQ(slurp(file), c.after) << c.what;
    EXPECT_EQ(read_block_index(file.parent_path())->samples, c.counted) << c.what;
  }
}

TEST(Store, SnapshotRewritesTheIndexOnlyWhenItChanged) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  const fs::path block = tmp.path() / "0-7200000";
  ASSERT_TRUE(store->write_samples({sample("m", 10, 1)}).ok());
  ASSERT_TRUE(store->snapshot_current().ok());
  const std::string first = slurp(block / "index.json");
  // Marks that only a rewrite would replace.
  spit(block / "meta.json", "mark");
  spit(block / "index.json", "mark");
  // Nothing was written since the last snapshot, so both marked files must be left alone.
  ASSERT_TRUE(store->snapshot_current().ok());
  EXPECT_EQ(slurp(block / "meta.json"), "mark");
  EXPECT_EQ(slurp(block / "index.json"), "mark");

  // A new sample changes the counts, so the next snapshot rewrites both files with identical,
  // different text.
  ASSERT_TRUE(store->write_samples({sample("m", 20, 2)}).ok());
  ASSERT_TRUE(store->snapshot_current().ok());
  EXPECT_EQ(read_block_index(block)->samples, 2u);
  EXPECT_EQ(slurp(block / "meta.json"), slurp(block / "index.json"));
  EXPECT_NE(slurp(block / "index.json"), first);
}

}  // namespace
}  // namespace agent_core::tsdb
