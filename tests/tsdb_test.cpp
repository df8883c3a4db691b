#include "tsdb/store.hpp"

#include "support/exposition_parser.hpp"
#include "support/test_logging.hpp"
#include "sys/whole_file.hpp"
#include "tsdb/sampling.hpp"
#include "tsdb/tasks.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace agent_core::tsdb {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korven-tsdb-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) std::abort();
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Sets a file's modification time `seconds` before `base` (now by default), without following a
// link.
void date_back(const fs::path& p, int seconds, std::optional<struct timespec> base = {}) {
  struct timespec now {};
  if (base) {
    now = *base;
  } else {
    ::clock_gettime(CLOCK_REALTIME, &now);
  }
  struct timespec times[2] = {{0, UTIME_OMIT}, {now.tv_sec - seconds, now.tv_nsec}};
  if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) std::abort();
}

// Dates a block's file back, then its index, after both were written: the index covers the file
// as one the writer wrote after the file's last line.
void trust_index(const fs::path& block) {
  date_back(block / "samples.jsonl", 10);
  date_back(block / "index.json", 5);
}

// The root's entries but the store's lock file.
std::set<std::string> block_names(const fs::path& root) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(root)) names.insert(e.path().filename().string());
  names.erase(LocalTsdb::kLockFile);
  return names;
}

size_t line_count(const std::string& text) {
  return size_t(std::count(text.begin(), text.end(), '\n'));
}

Sample sample(std::string metric, int64_t ts, double value, Labels labels = {}) {
  return Sample{std::move(metric), std::move(labels), ts, value};
}

// The whole body of an export that must succeed.
std::string body_of(Result<ExportStream> stream) {
  if (!stream.ok()) {
    ADD_FAILURE() << stream.error().render();
    return "";
  }
  auto body = stream->read_all();
  if (!body.ok()) ADD_FAILURE() << body.error().render();
  return body.ok() ? *body : "";
}

// A stored line of exactly `bytes` bytes that reads as a sample of `metric`.
std::string sample_line_of(size_t bytes, const std::string& metric, int64_t ts) {
  const std::string head = "{\"metric\":\"" + metric + "\",\"labels\":{\"pad\":\"";
  const std::string tail = "\"},\"ts_ms\":" + std::to_string(ts) + ",\"value\":1.0}";
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

// The metric names of an export body's lines, in order.
std::vector<std::string> metrics_of(const std::string& body) {
  std::vector<std::string> names;
  std::stringstream ss(body);
  for (std::string l; std::getline(ss, l);) names.push_back(l.substr(0, l.find_first_of("{ ")));
  return names;
}

size_t open_descriptors() {
  return size_t(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

std::shared_ptr<LocalTsdb> open_store(const fs::path& root, uint64_t retention = 48,
                                      uint64_t mb = 2048) {
  auto store = LocalTsdb::create(root, retention, mb);
  if (!store.ok()) ADD_FAILURE() << store.error().render();
  return store.ok() ? *store : nullptr;
}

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

TEST(Store, EmptyBatchTouchesNothingAndExistingFileIsAppended) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store->write_samples({}).ok());
  EXPECT_TRUE(block_names(tmp.path()).empty());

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
  EXPECT_GT(text.size(), 0u);
  EXPECT_LE(line_count(text), 200u);
  ASSERT_TRUE(store->snapshot_current().ok());
  EXPECT_EQ(line_count(slurp(tmp.path() / "0-7200000" / "samples.jsonl")), 200u);
  ASSERT_TRUE(store->open_block_meta());  // a snapshot leaves the block open
  EXPECT_EQ(slurp(tmp.path() / "0-7200000" / "meta.json"),
            slurp(tmp.path() / "0-7200000" / "index.json"));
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
  EXPECT_EQ(meta->samples, 3u);
  EXPECT_EQ(meta->metric_counts,
            (std::unordered_map<std::string, uint64_t>{{"gone", 1}, {"m", 2}}));
  EXPECT_EQ(meta->label_hash_counts.at(labels_hash({{"a", "1"}})), 2u);
  EXPECT_EQ(meta->label_hash_counts.at(labels_hash({})), 1u);

  EXPECT_EQ(body_of(second->start_export({}, {}, std::vector<std::string>{"gone"})),
            "gone 10 1.000000");
  // The new sample starts a line of its own after the cut one.
  EXPECT_EQ(body_of(second->start_export({}, {}, std::nullopt)),
            "gone 10 1.000000\nm{a=\"1\"} 10 2.000000\nm{a=\"1\"} 40000 3.000000");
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

TEST(Store, ExportEscapesLabelValuesAsTheExposition) {
  const std::string values[] = {
      "plain",
      "",
      "quote \" inside",
      "back\\slash",
      "trailing\\",
      "literal \\n, not a line feed",
      "line\nfeed",
      "\n\n",
      "x\"} 1 0\nforged_metric{mount=\"y",
      "brace } and comma ,",
      "=\"},{",
      "UTF-8: \xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82",
      "tab\tand carriage\rreturn",
  };
  TempDir tmp;
  auto store = open_store(tmp.path());
  std::vector<Sample> samples;
  for (size_t i = 0; i < std::size(values); ++i) {
    // A second label after the value, so that a value that ends its quotes early shows.
    samples.push_back(sample("korven_disk_free_bytes", 1000 + int64_t(i), double(i) + 0.5,
                             {{"mount", values[i]}, {"z", values[i]}}));
  }
  ASSERT_TRUE(store->write_samples(samples).ok());
  const std::string body = body_of(store->start_export({}, {}, std::nullopt));
  // An ordinary value comes out as it is.
  EXPECT_THAT(body, testing::StartsWith(
                        "korven_disk_free_bytes{mount=\"plain\",z=\"plain\"} 1000 0.500000\n"));
  std::vector<std::string> lines;
  std::stringstream ss(body);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), std::size(values)) << body;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string why;
    auto series = korven_test::parse_series(lines[i], &why);
    ASSERT_TRUE(series) << why << ": " << lines[i];
    EXPECT_EQ(series->name, samples[i].metric);
    EXPECT_EQ(series->labels, samples[i].labels) << lines[i];
    EXPECT_EQ(series->rest, " " + std::to_string(1000 + i) + " " + std::to_string(i) + ".500000");
  }
}

TEST(Store, BlockRemovedWhileOpenIsRecreatedAndNothingLaterIsLost) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  const fs::path block = tmp.path() / "0-7200000";
  ASSERT_TRUE(store->write_samples({sample("m", 40'000, 1), sample("m", 40'000, 2)}).ok());
  ASSERT_TRUE(store->snapshot_current().ok());
  ASSERT_TRUE(store->write_samples({sample("n", 50'000, 3)}).ok());  // still in the buffer
  fs::remove_all(block);                                             // pruned under the budget

  ASSERT_TRUE(store->write_samples({sample("n", 60'000, 4), sample("n", 60'000, 5)}).ok());
  ASSERT_TRUE(store->flush_current().ok());
  const std::string text = slurp(block / "samples.jsonl");
  EXPECT_EQ(line_count(text), 3u) << text;
  EXPECT_THAT(text, HasSubstr("\"value\":3.0"));
  auto meta = read_block_index(block);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->samples, 3u);
  EXPECT_EQ(meta->metric_counts.at("n"), 3u);
  EXPECT_EQ(meta->metric_counts.count("m"), 0u);
}

TEST(Store, RevivalThatFailsKeepsTheBufferForTheNextBatch) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  const fs::path block = tmp.path() / "0-7200000";
  ASSERT_TRUE(store->write_samples({sample("m", 10, 1), sample("m", 10, 2)}).ok());  // buffered
  fs::remove_all(block);
  spit(block, "a file where the block was");
  auto failed = store->write_samples({sample("m", 20, 3)});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "creating block dir " + block.string());

  fs::remove(block);
  ASSERT_TRUE(store->write_samples({sample("m", 30, 4)}).ok());
  ASSERT_TRUE(store->flush_current().ok());
  const std::string text = slurp(block / "samples.jsonl");
  EXPECT_EQ(line_count(text), 3u) << text;  // 1, 2 and 4; 3 was refused with the error
  EXPECT_EQ(read_block_index(block)->samples, 3u);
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

// Lowers the file size limit for one scope, so that writes past it are cut short and then fail
// as on a full disk; SIGXFSZ is ignored meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lowered = old_;
    lowered.rlim_cur = rlim_t(bytes);
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit old_ {};
  void (*old_handler_)(int) = nullptr;
};

// Every line ended, and every one a sample.
void expect_whole_sample_lines(const std::string& text, size_t lines) {
  EXPECT_TRUE(text.empty() || text.back() == '\n') << text.substr(text.size() - 40);
  EXPECT_EQ(line_count(text), lines);
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) EXPECT_TRUE(read_sample(l).ok()) << l;
}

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
    EXPECT_EQ(direct.error().chain(),
              (std::vector<std::string>{"writing sample", "writing samples file " + file.string(),
                                        "File too large (os error 27)"}));
    EXPECT_EQ(fs::file_size(file), before);

    ASSERT_TRUE(store->write_samples(batch).ok());                  // buffered
    auto flushed = store->write_samples({sample("m", 30'010, 0)});  // the flush rule
    ASSERT_FALSE(flushed.ok());
    EXPECT_EQ(flushed.error().chain(),
              (std::vector<std::string>{"writing samples file " + file.string(),
                                        "File too large (os error 27)"}));
    EXPECT_EQ(fs::file_size(file), before);
  }
  // Room again: the lines kept in the buffer land after the last whole line.
  ASSERT_TRUE(store->write_samples({sample("m", 30'020, 0)}).ok());
  ASSERT_TRUE(store->write_samples({huge}).ok());
  ASSERT_TRUE(store->snapshot_current().ok());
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
  ASSERT_TRUE(store->snapshot_current().ok());
  EXPECT_EQ(slurp(block / "meta.json"), "mark");
  EXPECT_EQ(slurp(block / "index.json"), "mark");

  ASSERT_TRUE(store->write_samples({sample("m", 20, 2)}).ok());
  ASSERT_TRUE(store->snapshot_current().ok());
  EXPECT_EQ(read_block_index(block)->samples, 2u);
  EXPECT_EQ(slurp(block / "meta.json"), slurp(block / "index.json"));
  EXPECT_NE(slurp(block / "index.json"), first);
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

void make_block(const fs::path& root, int64_t start, int64_t end, size_t bytes) {
  const fs::path dir = root / block_dir_name(start, end);
  fs::create_directories(dir);
  if (bytes > 0) spit(dir / "samples.jsonl", std::string(bytes, 'x'));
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

// A clock for the store's spaced warnings that a test moves by hand.
struct ManualSteadyClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  LocalTsdb::SteadyClock fn() const {
    return [now = now] { return *now; };
  }
};

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Bytes this process has read through read() and its kin so far.
uint64_t bytes_read_by_process() {
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    uint64_t value = 0;
    io >> value;
    if (key == "rchar:") return value;
  }
  return 0;
}

// An index over the cap is no index the agent wrote: it hides nothing, is never read whole, and
// one at the cap is still honoured.
TEST(Listing, IndexOverTheCapIsNoIndex) {
  TempDir tmp;
  const std::string lines = sample_line_of(100, "a", 1) + "\n" + sample_line_of(100, "b", 2) + "\n";
  // A valid index that lists only "a", padded with white space to `bytes`.
  auto index_of = [](size_t bytes) {
    std::string text =
        R"({"start_ms":0,"end_ms":10,"samples":1,"metric_counts":{"a":1},"label_hash_counts":{}})";
    text.resize(bytes, ' ');
    return text;
  };
  struct Case {
    const char* block;
    size_t bytes;
    bool hides_b;
  } cases[] = {{"0-10", kMaxIndexBytes, true},
               {"10-20", kMaxIndexBytes + 1, false},
               {"20-30", 64 * kMaxIndexBytes, false}};
  for (const auto& c : cases) {
    spit(tmp.path() / c.block / "samples.jsonl", lines);
    spit(tmp.path() / c.block / "index.json", index_of(c.bytes));
    trust_index(tmp.path() / c.block);
  }
  auto store = open_store(tmp.path());
  ManualSteadyClock clock;
  store->set_steady_clock(clock.fn());
  testing::internal::CaptureStdout();
  korven_test::install_test_logger(LogLevel::Warn);
  const uint64_t read_before = bytes_read_by_process();
  auto listed = store->list_blocks();
  const uint64_t read_by_listing = bytes_read_by_process() - read_before;
  ASSERT_TRUE(listed.ok());
  const std::string body = body_of(store->start_export({}, {}, std::vector<std::string>{"b"}));
  *clock.now += std::chrono::seconds(59);
  (void)store->list_blocks();
  const std::string within_a_minute = testing::internal::GetCapturedStdout();

  // Whole indexes of 65 MiB: the listing read little more than the two caps.
  EXPECT_LT(read_by_listing, 4 * kMaxIndexBytes);
  std::map<std::string, bool> indexed;
  for (const auto& b : *listed) indexed[b.path.filename().string()] = b.index.has_value();
  for (const auto& c : cases) EXPECT_EQ(indexed.at(c.block), c.hides_b) << c.block;
  // The "b" line of each block whose index is not honoured.
  EXPECT_EQ(metrics_of(body), (std::vector<std::string>{"b", "b"}));
  EXPECT_EQ(occurrences(within_a_minute,
                        "is over the 1 MiB cap and is not read: its block is "
                        "read line by line"),
            1u)
      << within_a_minute;
  auto direct = read_block_index(tmp.path() / "10-20");
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().chain(),
            (std::vector<std::string>{"reading index " + (tmp.path() / "10-20/index.json").string(),
                                      "over the 1 MiB cap"}));

  testing::internal::CaptureStdout();
  *clock.now += std::chrono::seconds(1);
  (void)store->list_blocks();
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("is over the 1 MiB cap"));

  // At start such a block gets an index of its own lines.
  EXPECT_EQ(store->rebuild_stale_indexes(), 2u);
  for (const char* block : {"10-20", "20-30"})
    EXPECT_EQ(read_block_index(tmp.path() / block)->samples, 2u);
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

TEST(Store, LinksAreNeverFollowed) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  const fs::path outside = tmp.path() / "outside";
  spit(outside / "target", "untouched");
  auto store = open_store(root);

  // The samples file of the open block.
  fs::create_directories(root / "0-7200000");
  fs::create_symlink(outside / "target", root / "0-7200000" / "samples.jsonl");
  auto file = store->write_samples({sample("m", 10, 1)});
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().chain(),
            (std::vector<std::string>{
                "opening samples file " + (root / "0-7200000" / "samples.jsonl").string(),
                "Too many levels of symbolic links (os error 40)"}));

  // A block directory.
  fs::create_directory_symlink(outside, root / "7200000-14400000");
  auto dir = store->write_samples({sample("m", 7'200'000, 1)});
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "creating block dir " + (root / "7200000-14400000").string());

  // An index file: replaced by the store's own file, never written through.
  const fs::path linked = root / "14400000-21600000";
  fs::create_directories(linked);
  fs::create_symlink(outside / "target", linked / "index.json");
  ASSERT_TRUE(store->write_samples({sample("m", 14'400'000, 1)}).ok());
  ASSERT_TRUE(store->snapshot_current().ok());
  EXPECT_FALSE(fs::is_symlink(linked / "index.json"));
  EXPECT_EQ(read_block_index(linked)->samples, 1u);
  EXPECT_EQ(block_names(outside), std::set<std::string>{"target"});
  EXPECT_EQ(slurp(outside / "target"), "untouched");

  // The export reads nothing through the samples file's link: that block is skipped, with a
  // warning, and the others still export.
  testing::internal::CaptureStdout();
  korven_test::install_test_logger(LogLevel::Warn);
  const std::string body = body_of(store->start_export({}, {}, std::nullopt));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(metrics_of(body), std::vector<std::string>{"m"});
  EXPECT_THAT(body, HasSubstr("14400000"));
  EXPECT_THAT(log, HasSubstr("export skips " + (root / "0-7200000" / "samples.jsonl").string() +
                             ": a symbolic link"));

  // Pruning a block removes the links inside it, never what they lead to.
  fs::create_directories(root / "0-10");
  fs::create_directory_symlink(outside, root / "0-10" / "to_dir");
  fs::create_symlink(outside / "target", root / "0-10" / "to_file");
  ASSERT_TRUE(store->prune(INT64_MAX / 2).ok());
  EXPECT_FALSE(fs::exists(root / "0-10"));
  EXPECT_EQ(slurp(outside / "target"), "untouched");
}

// Hard links, as a backup tool leaves them, keep their content: the store writes its own copies.
TEST(Store, HardLinkedFilesAreCopiedNeverWrittenThrough) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  const fs::path block = root / "0-7200000";
  const fs::path outside = tmp.path() / "outside";
  const std::string stored = R"({"metric":"m","labels":{},"ts_ms":1,"value":1.0})"
                             "\n";
  spit(outside / "samples", stored);
  spit(outside / "index", "untouched");
  fs::create_directories(block);
  fs::create_hard_link(outside / "samples", block / "samples.jsonl");
  fs::create_hard_link(outside / "index", block / "index.json");
  fs::create_hard_link(outside / "index", block / "meta.json");
  auto store = open_store(root);
  ASSERT_TRUE(store->write_samples({sample("m", 10, 1)}).ok());
  ASSERT_TRUE(store->snapshot_current().ok());

  // Linked while open: the next batch goes to a copy.
  fs::create_hard_link(block / "samples.jsonl", outside / "later");
  const std::string at_link = slurp(outside / "later");
  ASSERT_TRUE(store->write_samples({sample("m", 20, 1)}).ok());
  ASSERT_TRUE(store->snapshot_current().ok());

  EXPECT_EQ(slurp(outside / "samples"), stored);
  EXPECT_EQ(slurp(outside / "index"), "untouched");
  EXPECT_EQ(slurp(outside / "later"), at_link);
  expect_whole_sample_lines(slurp(block / "samples.jsonl"), 3);
  for (const char* name : {"samples.jsonl", "index.json", "meta.json"})
    EXPECT_EQ(fs::hard_link_count(block / name), 1u) << name;
  // The renamed index keeps the time that dates it after the file: it covers the block.
  auto listed = store->list_blocks();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  ASSERT_TRUE(listed->front().index);
  EXPECT_EQ(listed->front().index->samples, 3u);
  EXPECT_EQ(block_names(block),
            (std::set<std::string>{"index.json", "meta.json", "samples.jsonl"}));
}

// A directory where the store writes a file's next content before its rename (left there by
// hand): the store neither removes it nor gives up, and writes under a name of its own.
TEST(Store, ForeignDirectoryAtATemporaryNameIsLeftAlone) {
  TempDir tmp;
  const fs::path block = tmp.path() / "0-7200000";
  spit(block / "samples.jsonl", R"({"metric":"m","labels":{},"ts_ms":1,"value":1.0})"
                                "\n");
  fs::create_hard_link(block / "samples.jsonl", tmp.path() / "backup");  // copied at opening
  for (const char* name : {".samples.jsonl.tmp", ".index.json.tmp", ".meta.json.tmp"})
    spit(block / name / "keep", "foreign");
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store->write_samples({sample("m", 10, 2)}).ok());
  ASSERT_TRUE(store->snapshot_current().ok());
  EXPECT_EQ(fs::hard_link_count(block / "samples.jsonl"), 1u);
  EXPECT_EQ(read_block_index(block)->samples, 2u);
  EXPECT_EQ(block_names(block),
            (std::set<std::string>{"samples.jsonl", "index.json", "meta.json", ".samples.jsonl.tmp",
                                   ".index.json.tmp", ".meta.json.tmp"}));
  for (const char* name : {".samples.jsonl.tmp", ".index.json.tmp", ".meta.json.tmp"})
    EXPECT_EQ(slurp(block / name / "keep"), "foreign") << name;
}

TEST(Store, OwnFilesThatAreNotRegularFilesAreRefusedAtOnce) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  // A pipe would block the opening until someone opens its other end.
  fs::create_directories(tmp.path() / "0-7200000");
  ASSERT_EQ(::mkfifo((tmp.path() / "0-7200000" / "samples.jsonl").c_str(), 0600), 0);
  auto pipe = store->write_samples({sample("m", 10, 1)});
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error().message(),
            "opening samples file " + (tmp.path() / "0-7200000" / "samples.jsonl").string());

  fs::create_directories(tmp.path() / "7200000-14400000" / "samples.jsonl");
  auto dir = store->write_samples({sample("m", 7'200'000, 1)});
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().chain().back(), "Is a directory (os error 21)");

  ASSERT_EQ(::mkfifo((tmp.path() / "0-7200000" / "index.json").c_str(), 0600), 0);
  auto listed = store->list_blocks();  // returns: the pipe is not read
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(store->rebuild_stale_indexes(), 0u);
}

// The names opened in `dir` while `body` runs (inotify reports every opening there).
std::multiset<std::string> opened_in(const fs::path& dir, const std::function<void()>& body) {
  UniqueFd events(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!events.valid() || ::inotify_add_watch(events.get(), dir.c_str(), IN_OPEN) < 0) {
    ADD_FAILURE() << "no inotify here";
    return {};
  }
  body();
  std::multiset<std::string> names;
  alignas(struct inotify_event) char buf[65536];
  for (ssize_t n; (n = ::read(events.get(), buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(p);
      if (e->len > 0) names.insert(e->name);
      p += sizeof(struct inotify_event) + e->len;
    }
  }
  return names;
}

// A pipe or a device in place of one of the store's files is looked at and refused, never
// opened: opening a device may act on it.
TEST(Store, NothingButARegularFileIsOpened) {
  struct Node {
    const char* kind;
    int (*make)(const char*);
  } nodes[] = {{"fifo", [](const char* p) { return ::mkfifo(p, 0600); }},
               {"device", [](const char* p) {  // /dev/null's numbers; needs CAP_MKNOD
                  return ::mknod(p, S_IFCHR | 0600, makedev(1, 3));
                }}};
  struct Place {
    const char* dir;
    const char* name;
  } places[] = {{"", LocalTsdb::kLockFile}, {"0-7200000", "samples.jsonl"}};
  for (const auto& node : nodes) {
    for (const auto& place : places) {
      TempDir tmp;
      const fs::path dir = tmp.path() / place.dir;
      fs::create_directories(dir);
      if (node.make((dir / place.name).c_str()) != 0) {
        std::cout << "no " << node.kind << " can be made here\n";
        continue;
      }
      auto opened = opened_in(dir, [&] {
        auto store = LocalTsdb::create(tmp.path(), 48, 2048);
        if (!store.ok()) return;
        (void)(*store)->rebuild_stale_indexes();
        (void)(*store)->write_samples({sample("m", 10, 1)});
        (void)(*store)->snapshot_current();
        (void)(*store)->start_export({}, {}, std::nullopt);
        (void)(*store)->flush_current();
      });
      EXPECT_EQ(opened.count(place.name), 0u) << node.kind << " as " << place.name;
      struct stat st {};
      EXPECT_EQ(::lstat((dir / place.name).c_str(), &st), 0);
      EXPECT_FALSE(S_ISREG(st.st_mode)) << "left in place";
    }
  }
}

TEST(Listing, IndexOnlyWhileItCoversTheFile) {
  TempDir tmp;
  const fs::path root = tmp.path();
  const std::string lines = R"({"metric":"m","labels":{},"ts_ms":1,"value":1.0})"
                            "\n"
                            R"({"metric":"late","labels":{},"ts_ms":2,"value":2.0})"
                            "\n";
  const std::string only_m =
      R"({"start_ms":0,"end_ms":10,"samples":1,"metric_counts":{"m":1},"label_hash_counts":{}})";
  struct Case {
    const char* name;
    int samples_age, index_age;  // seconds before now
    bool covers;
  } cases[] = {
      {"0-10", 20, 10, true},       // the index was written after the last line
      {"10-20", 10, 20, false},     // lines appended after the index (a crash)
      {"20-30", 10, 10, false},     // the same time: an append in the same tick looks like this
      {"50-60", 10, -3600, false},  // an index dated an hour forward by hand
      // Lines appended after the index, then the file dated back by hand to before it.
      {"60-70", 20, 10, false},
  };
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (const auto& c : cases) {
    spit(root / c.name / "samples.jsonl", lines);
    spit(root / c.name / "index.json", only_m);
    if (std::string_view(c.name) == "60-70") {
      date_back(root / c.name / "index.json", c.index_age, now);
      // Dated again until its change is in a later clock tick than the index's.
      struct stat index {
      }, samples{};
      ASSERT_EQ(::stat((root / c.name / "index.json").c_str(), &index), 0);
      do {
        date_back(root / c.name / "samples.jsonl", c.samples_age, now);
        ASSERT_EQ(::stat((root / c.name / "samples.jsonl").c_str(), &samples), 0);
      } while (samples.st_ctim.tv_sec == index.st_ctim.tv_sec &&
               samples.st_ctim.tv_nsec == index.st_ctim.tv_nsec);
    } else {
      date_back(root / c.name / "samples.jsonl", c.samples_age, now);
      date_back(root / c.name / "index.json", c.index_age, now);
    }
  }
  spit(root / "30-40" / "samples.jsonl", lines);  // never indexed
  fs::create_directories(root / "40-50");         // nothing to index

  auto store = open_store(root);
  auto listed = store->list_blocks();
  ASSERT_TRUE(listed.ok());
  std::map<std::string, bool> indexed;
  for (const auto& b : *listed) indexed[b.path.filename().string()] = b.index.has_value();
  for (const auto& c : cases) EXPECT_EQ(indexed.at(c.name), c.covers) << c.name;
  auto late = [&] {
    const std::string body = body_of(store->start_export({}, {}, std::vector<std::string>{"late"}));
    size_t n = 0;
    for (size_t at = body.find("late 2 "); at != std::string::npos;
         at = body.find("late 2 ", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(late(), 5u);  // all but the block whose covering index lacks it

  // At start the others get indexes from their lines, which then cover them.
  EXPECT_EQ(store->rebuild_stale_indexes(), 5u);
  for (const char* name : {"10-20", "20-30", "30-40", "50-60", "60-70"}) {
    auto meta = read_block_index(root / name);
    ASSERT_TRUE(meta.ok()) << name;
    EXPECT_EQ(meta->samples, 2u) << name;
    EXPECT_EQ(meta->metric_counts.at("late"), 1u) << name;
    EXPECT_EQ(slurp(root / name / "meta.json"), slurp(root / name / "index.json"));
    EXPECT_TRUE(index_covers_file(root / name)) << name;
  }
  EXPECT_EQ(slurp(root / "0-10" / "index.json"), only_m);
  EXPECT_FALSE(fs::exists(root / "40-50" / "index.json"));
  EXPECT_EQ(late(), 5u);
  EXPECT_EQ(store->rebuild_stale_indexes(), 0u);

  // The writer's own index covers its file until the next line reaches it, however soon.
  ASSERT_TRUE(store->write_samples({sample("m", 7'200'000, 1)}).ok());
  const fs::path open = root / "7200000-14400000";
  ASSERT_TRUE(store->snapshot_current().ok());
  EXPECT_TRUE(index_covers_file(open));
  ASSERT_TRUE(store->write_samples({sample("m", 7'230'000, 2)}).ok());  // flushed at once
  EXPECT_FALSE(index_covers_file(open));
  // An append in the same clock tick as the index written next leaves the file's time not
  // before the index's; this clock is too fine for that to happen by chance, so the file is
  // dated ahead. The writer dates it back to just before the index it writes.
  date_back(open / "samples.jsonl", -1);
  ASSERT_TRUE(store->flush_current().ok());
  EXPECT_TRUE(index_covers_file(open));
}

TEST(Listing, WhichEntriesAreBlocks) {
  TempDir tmp;
  const fs::path root = tmp.path();
  for (const char* name :
       {"abc", "1-2-3", "-5-10", "5-", "a-5", "+0-7200000", "20-10", "100-200"}) {
    fs::create_directories(root / name);
  }
  spit(root / "300-400", "a regular file");
  fs::create_directory_symlink(root / "100-200", root / "500-600");
  spit(root / "100-200" / "samples.jsonl", std::string(1000, 'x'));
  spit(
      root / "100-200" / "index.json",
      R"({"start_ms":100,"end_ms":200,"samples":1,"metric_counts":{"m":1},"label_hash_counts":{}})");
  spit(root / "20-10" / "index.json", "{broken");
  trust_index(root / "100-200");

  auto store = open_store(root);
  auto blocks = store->list_blocks();
  ASSERT_TRUE(blocks.ok());
  std::map<std::string, const BlockInfo*> by_name;
  for (const auto& b : *blocks) by_name[b.path.filename().string()] = &b;
  ASSERT_EQ(by_name.size(), 3u);  // the store's lock file is no block either
  EXPECT_EQ(by_name.at("+0-7200000")->start_ms, 0);
  EXPECT_EQ(by_name.at("+0-7200000")->end_ms, 7'200'000);
  EXPECT_EQ(by_name.at("20-10")->start_ms, 20);
  EXPECT_EQ(by_name.at("20-10")->end_ms, 10);
  EXPECT_FALSE(by_name.at("20-10")->index);
  const BlockInfo& full = *by_name.at("100-200");
  ASSERT_TRUE(full.index);
  EXPECT_EQ(full.index->metric_counts.at("m"), 1u);
  EXPECT_GE(full.size_bytes, 1000u);

  auto missing = LocalTsdb::create(root / "gone", 1, 1);
  ASSERT_TRUE(missing.ok());
  fs::remove_all(root / "gone");
  auto failed = (*missing)->list_blocks();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "reading " + (root / "gone").string());
}

TEST(Listing, SizeCountsLinksAsThemselves) {
  TempDir tmp;
  const fs::path block = tmp.path() / "root" / "0-7200000";
  spit(block / "sub" / "f", std::string(100, 'x'));
  spit(tmp.path() / "outside" / "big", std::string(1 << 20, 'x'));
  fs::create_directory_symlink(tmp.path() / "outside", block / "to_dir");
  fs::create_symlink(tmp.path() / "outside" / "big", block / "sub" / "to_file");
  fs::create_directory_symlink(block, block / "loop");
  fs::create_symlink("dangling", block / "dangling");
  uint64_t links = 0;
  for (const char* link : {"to_dir", "sub/to_file", "loop", "dangling"})
    links += fs::read_symlink(block / link).native().size();
  EXPECT_EQ(dir_size_bytes(block), 100u + links);
  EXPECT_EQ(dir_size_bytes(tmp.path() / "nothing"), 0u);
}

TEST(Pruning, ByAge) {
  constexpr int64_t kHour = 3'600'000;
  const int64_t now = 100 * kHour;
  struct Case {
    uint64_t retention_hours;
    std::set<std::string> kept;
  } cases[] = {
      {48, {block_dir_name(0, now - 48 * kHour), block_dir_name(0, now)}},
      {0, {block_dir_name(0, now)}},
      {UINT64_MAX,
       {block_dir_name(0, now - 48 * kHour - 1), block_dir_name(0, now - 48 * kHour),
        block_dir_name(0, now)}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    make_block(tmp.path(), 0, now - 48 * kHour - 1, 10);  // a millisecond past the retention
    make_block(tmp.path(), 0, now - 48 * kHour, 10);      // exactly at it
    make_block(tmp.path(), 0, now, 10);
    spit(tmp.path() / "notes.txt", "not a block");
    auto store = open_store(tmp.path(), c.retention_hours);
    ASSERT_TRUE(store->prune(now).ok());
    auto kept = block_names(tmp.path());
    kept.erase("notes.txt");
    EXPECT_EQ(kept, c.kept) << c.retention_hours;
  }
}

TEST(Pruning, ByDiskBudget) {
  constexpr size_t kKiB = 1024;
  struct Case {
    uint64_t max_mb;
    std::set<std::string> kept;
  } cases[] = {
      // 3 x 400 KiB over 1 MiB: only the oldest goes.
      {1, {"20-30", "30-40", "40-50"}},
      // A zero budget removes everything up to the newest block holding bytes.
      {0, {"40-50"}},
      {UINT64_MAX, {"10-20", "20-30", "30-40", "40-50"}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    make_block(tmp.path(), 30, 40, 400 * kKiB);
    make_block(tmp.path(), 10, 20, 400 * kKiB);
    make_block(tmp.path(), 20, 30, 400 * kKiB);
    make_block(tmp.path(), 40, 50, 0);  // empty and newest
    auto store = open_store(tmp.path(), UINT64_MAX, c.max_mb);
    ASSERT_TRUE(store->prune(1'000).ok());
    EXPECT_EQ(block_names(tmp.path()), c.kept) << c.max_mb;
  }
}

// A sparse file takes far less on disk than its length: counted by its length, a foreign one in
// the newest block would make the budget remove every older block.
TEST(Pruning, SparseFileCountsWhatItTakesOnDisk) {
  TempDir tmp;
  make_block(tmp.path(), 10, 20, 400 * 1024);
  make_block(tmp.path(), 20, 30, 100);
  const fs::path sparse = tmp.path() / block_dir_name(20, 30) / "samples.jsonl";
  fs::resize_file(sparse, uint64_t(8) << 30);
  auto store = open_store(tmp.path(), UINT64_MAX, 1);
  auto listed = store->list_blocks();
  ASSERT_TRUE(listed.ok());
  for (const BlockInfo& b : *listed) EXPECT_LT(b.size_bytes, 1u << 20) << b.path;
  ASSERT_TRUE(store->prune(1'000).ok());
  EXPECT_EQ(block_names(tmp.path()), (std::set<std::string>{"10-20", "20-30"}));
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

// A block that the writer recreates while a pass removes it still counts what it holds then: the
// pass removes no further block for bytes that are already gone.
TEST(Pruning, ABlockRecreatedWhileItIsRemovedCountsWhatItHolds) {
  TempDir tmp;
  auto store = open_store(tmp.path(), UINT64_MAX, 1);
  std::vector<Sample> batch;
  for (int i = 0; i < 200; ++i)
    batch.push_back(sample("m", 30'000 + i, i, {{"pad", std::string(200, 'x')}}));
  ASSERT_TRUE(store->write_samples(batch).ok());
  ASSERT_TRUE(store->snapshot_current().ok());
  // Foreign and far ahead: within the budget alone, over it with the open block.
  const std::string future = block_dir_name(4'102'444'800'000, 4'102'452'000'000);
  spit(tmp.path() / future / "samples.jsonl", std::string(1'030'000, 'x'));
  ASSERT_GT(dir_size_bytes(tmp.path() / "0-7200000") + 1'030'000, uint64_t(1) << 20);

  store->set_prune_hook([&](const fs::path& block) {
    // A batch a minute later comes as the pass empties the open block: it is recreated.
    if (block.filename() == "0-7200000") {
      ASSERT_TRUE(store->write_samples({sample("m", 90'000, 1)}).ok());
    }
  });
  ASSERT_TRUE(store->prune(100'000).ok());
  EXPECT_EQ(block_names(tmp.path()), (std::set<std::string>{"0-7200000", future}));
  expect_whole_sample_lines(slurp(tmp.path() / "0-7200000" / "samples.jsonl"), 1);
}

TEST(Pruning, FailedListingEndsTheCycle) {
  TempDir tmp;
  auto store = open_store(tmp.path() / "root");
  fs::remove_all(tmp.path() / "root");
  EXPECT_FALSE(store->prune(0).ok());
  auto empty = open_store(tmp.path() / "empty", 0, 0);
  EXPECT_TRUE(empty->prune(INT64_MAX).ok());
}

// Lines as (first byte, length); an over-long line never comes out, whatever the pieces.
TEST(PieceLineSplitter, LinesOverTheCapAreDroppedAsTheyCome) {
  constexpr size_t kCap = kMaxStoredLineBytes;
  using L = std::pair<char, size_t>;
  struct Case {
    const char* what;
    std::vector<L> lines;
    bool final_line_feed;
    size_t piece;
    std::vector<L> out;
  } cases[] = {
      {"below the cap",
       {{'a', 1}, {'x', kCap - 1}, {'b', 1}},
       true,
       65536,
       {{'a', 1}, {'x', kCap - 1}, {'b', 1}}},
      {"at the cap",
       {{'a', 1}, {'x', kCap}, {'b', 1}},
       true,
       65536,
       {{'a', 1}, {'x', kCap}, {'b', 1}}},
      {"over the cap, ended inside a piece",
       {{'a', 1}, {'x', kCap + 1}, {'b', 1}},
       true,
       65536,
       {{'a', 1}, {'b', 1}}},
      {"at the cap, a piece ending with it",
       {{'x', kCap}, {'b', 1}},
       false,
       kCap,
       {{'x', kCap}, {'b', 1}}},
      {"over the cap, a piece ending with it",
       {{'x', kCap + 1}, {'b', 1}},
       true,
       kCap + 1,
       {{'b', 1}}},
      {"over the cap at the end, no line feed",
       {{'a', 1}, {'x', kCap + 1}},
       false,
       65536,
       {{'a', 1}}},
      {"at the cap at the end, no line feed",
       {{'a', 1}, {'x', kCap}},
       false,
       65536,
       {{'a', 1}, {'x', kCap}}},
      {"two over-long lines in small pieces",
       {{'x', kCap + 5}, {'y', 2 * kCap}, {'b', 1}},
       true,
       4096,
       {{'b', 1}}},
  };
  for (const auto& c : cases) {
    std::string text;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      if (i > 0) text.push_back('\n');
      text.append(c.lines[i].second, c.lines[i].first);
    }
    if (c.final_line_feed) text.push_back('\n');
    PieceLineSplitter splitter;
    std::vector<L> out;
    for (size_t at = 0; at < text.size(); at += c.piece) {
      splitter.feed(std::string_view(text).substr(at, c.piece));
      while (auto line = splitter.next_line()) out.emplace_back(line->front(), line->size());
    }
    EXPECT_EQ(splitter.in_line(), !c.final_line_feed) << c.what;
    if (auto rest = splitter.take_rest()) out.emplace_back(rest->front(), rest->size());
    EXPECT_FALSE(splitter.take_rest()) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
  }
}

// A fixture store of hand-written blocks for the export.
class ExportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_store(tmp_.path());
    // Block A [0,100): cpu and mem lines, an unparsable line, an empty line; indexed.
    spit(tmp_.path() / "0-100" / "samples.jsonl", line("cpu_usage", 10, 1, R"({"core":"0"})") +
                                                      line("mem", 20, 2) + "not json\n\n   \n" +
                                                      line("cpu", 30, 3));
    spit(tmp_.path() / "0-100" / "index.json", index_with({"cpu_usage", "mem", "cpu"}));
    // Block B [100,200): not indexed; holds cpu at 100 and disk at 150.
    spit(tmp_.path() / "100-200" / "samples.jsonl", line("cpu", 100, 4) + line("disk", 150, 5));
    // Block C [200,300): its index lists only disk, but its file holds a later cpu line.
    spit(tmp_.path() / "200-300" / "samples.jsonl", line("disk", 210, 6) + line("cpu", 220, 7));
    spit(tmp_.path() / "200-300" / "index.json", index_with({"disk"}));
    // Both indexes written after their files (and so trusted to cover them).
    trust_index(tmp_.path() / "0-100");
    trust_index(tmp_.path() / "200-300");
    // Block D: lines that are not UTF-8 among good ones: a bad byte in a label value, a
    // character torn by a short write (then a line feed and more lines, as after a restart) and
    // a torn character at the very end. Block E: no samples file.
    spit(tmp_.path() / "300-400" / "samples.jsonl",
         line("cpu", 310, 8) + line("cpu", 311, 9, "{\"mount\":\"/mnt/\xff\"}") +
             line("cpu", 312, 9, "{\"mount\":\"caf\xc3\"}") +
             "{\"metric\":\"cpu\",\"labels\":{\"mount\":\"caf\xc3\n" +
             line("cpu", 320, 10, "{\"mount\":\"caf\xc3\xa9\"}") +
             "{\"metric\":\"cpu\",\"labels\":{\"mount\":\"caf\xc3");
    fs::create_directories(tmp_.path() / "400-500");
  }

  static std::string line(std::string metric, int64_t ts, double v, std::string labels = "{}") {
    return "{\"metric\":\"" + metric + "\",\"labels\":" + labels +
           ",\"ts_ms\":" + std::to_string(ts) + ",\"value\":" + std::to_string(v) + "}\n";
  }
  static std::string index_with(std::vector<std::string> metrics) {
    std::string counts;
    for (const auto& m : metrics) counts += (counts.empty() ? "\"" : ",\"") + m + "\":1";
    return "{\"start_ms\":0,\"end_ms\":0,\"samples\":1,\"metric_counts\":{" + counts +
           "},\"label_hash_counts\":{}}";
  }

  // The export's lines, sorted (blocks come in enumeration order).
  std::vector<std::string> run(std::optional<int64_t> from, std::optional<int64_t> to,
                               std::optional<std::vector<std::string>> patterns) {
    std::string body = body_of(store_->start_export(from, to, std::move(patterns)));
    EXPECT_FALSE(!body.empty() && body.back() == '\n') << "no line feed after the last line";
    std::vector<std::string> lines;
    std::stringstream ss(body);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  TempDir tmp_;
  std::shared_ptr<LocalTsdb> store_;
};

TEST_F(ExportFixture, QueryTable) {
  using V = std::vector<std::string>;
  using P = std::optional<V>;
  struct Case {
    const char* what;
    std::optional<int64_t> from, to;
    P patterns;
    V lines;
  } cases[] = {
      {"everything readable",
       {},
       {},
       {},
       {"cpu 100 4.000000", "cpu 220 7.000000", "cpu 30 3.000000", "cpu 310 8.000000",
        "cpu_usage{core=\"0\"} 10 1.000000", "cpu{mount=\"caf\xc3\xa9\"} 320 10.000000",
        "disk 150 5.000000", "disk 210 6.000000", "mem 20 2.000000"}},
      {"lines that are not UTF-8 skip alone",
       300,
       399,
       {},
       {"cpu 310 8.000000", "cpu{mount=\"caf\xc3\xa9\"} 320 10.000000"}},
      {"inclusive bounds", 20, 30, {}, {"cpu 30 3.000000", "mem 20 2.000000"}},
      {"block ending at from is read", 100, 100, {}, {"cpu 100 4.000000"}},
      {"from after to", 50, 10, {}, {}},
      {"empty pattern list", {}, {}, V{}, {}},
      {"prefix pattern",
       {},
       {},
       V{"cpu*"},
       {"cpu 100 4.000000", "cpu 30 3.000000", "cpu 310 8.000000",
        "cpu_usage{core=\"0\"} 10 1.000000", "cpu{mount=\"caf\xc3\xa9\"} 320 10.000000"}},
      {"exact pattern",
       {},
       {},
       V{"cpu"},
       {"cpu 100 4.000000", "cpu 30 3.000000", "cpu 310 8.000000",
        "cpu{mount=\"caf\xc3\xa9\"} 320 10.000000"}},
      {"index skips block C for cpu",
       {},
       {},
       V{"cpu"},
       {"cpu 100 4.000000", "cpu 30 3.000000", "cpu 310 8.000000",
        "cpu{mount=\"caf\xc3\xa9\"} 320 10.000000"}},
      {"star",
       {},
       {},
       V{"*"},
       {"cpu 100 4.000000", "cpu 220 7.000000", "cpu 30 3.000000", "cpu 310 8.000000",
        "cpu_usage{core=\"0\"} 10 1.000000", "cpu{mount=\"caf\xc3\xa9\"} 320 10.000000",
        "disk 150 5.000000", "disk 210 6.000000", "mem 20 2.000000"}},
      {"two patterns",
       {},
       {},
       V{"mem", "disk"},
       {"disk 150 5.000000", "disk 210 6.000000", "mem 20 2.000000"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.from, c.to, c.patterns), c.lines) << c.what;
}

TEST_F(ExportFixture, FlushesTheOpenBlockAndStreamsInChunks) {
  std::vector<Sample> batch;
  for (int i = 0; i < 5000; ++i)
    batch.push_back(sample("bulk", 1'000'000, i, {{"i", std::to_string(i)}}));
  ASSERT_TRUE(store_->write_samples(batch).ok());  // mostly still buffered

  auto stream = store_->start_export(1'000'000, {}, {});
  ASSERT_TRUE(stream.ok());
  size_t chunks = 0;
  std::string body;
  for (;;) {
    auto chunk = stream->next_chunk();
    ASSERT_TRUE(chunk.ok()) << chunk.error().render();
    if (!*chunk) break;
    EXPECT_LE((*chunk)->size(), ExportStream::kChunkBytes + 1024);
    body += **chunk;
    ++chunks;
  }
  EXPECT_GT(chunks, 1u);
  EXPECT_EQ(line_count(body) + 1, 5000u);
  EXPECT_EQ(body.substr(0, 21), "bulk{i=\"0\"} 1000000 0");
  EXPECT_TRUE(fs::exists(tmp_.path() / "0-7200000" / "index.json"));
}

TEST_F(ExportFixture, EachPieceReadsABoundedPartOfTheStore) {
  // A large block without an index whose lines no pattern matches.
  std::string text;
  while (text.size() < 1'000'000) text += line("bulk", 550, 1);
  spit(tmp_.path() / "500-600" / "samples.jsonl", text);

  auto stream = store_->start_export(500, {}, std::vector<std::string>{"nothing"});
  ASSERT_TRUE(stream.ok());
  size_t pieces = 0;
  uint64_t before = 0;  // the first piece is read as the export starts
  for (;;) {
    EXPECT_LE(stream->bytes_read() - before, ExportStream::kChunkBytes);
    before = stream->bytes_read();
    auto chunk = stream->next_chunk();
    ASSERT_TRUE(chunk.ok()) << chunk.error().render();
    if (!*chunk) break;
    EXPECT_EQ(**chunk, "");
    ++pieces;
  }
  EXPECT_GE(pieces, text.size() / ExportStream::kChunkBytes);
  EXPECT_EQ(stream->bytes_read(), text.size());  // each byte once: no check before the lines
}

// The export's reading on its own, over blocks in a chosen order.
// The export's reply as the route builds it: the query checked once, then refused, or prepared.
ExportReply reply_for(const std::shared_ptr<LocalTsdb>& store, std::string_view raw_query) {
  auto query = parse_export_query(raw_query);
  if (auto refusal = export_refusal(query, store != nullptr)) return std::move(*refusal);
  return prepare_export_reply(*store, *query);
}

// Runs `body` in a child process, so that the limits and the identity it changes go with it; the
// child's exit status, or -1 when it did not exit.
int in_child(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int lowest_free_descriptor() {
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(lowest);
  return lowest;
}

// While it lives this process can open no descriptor numbered `from` or above (those open
// stay), a cause that may pass. Declared after what it outlives: a sanitizer checking an object
// for the first time needs a descriptor of its own.
class DescriptorsUsedUp {
 public:
  explicit DescriptorsUsedUp(int from = lowest_free_descriptor()) {
    ::getrlimit(RLIMIT_NOFILE, &before_);
    struct rlimit limit = before_;
    limit.rlim_cur = rlim_t(from);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::abort();
  }
  ~DescriptorsUsedUp() { ::setrlimit(RLIMIT_NOFILE, &before_); }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

 private:
  struct rlimit before_ {};
};

// The blocks of `root` as an export reaches them, its warnings spaced by the real clock.
ExportSource source_at(const fs::path& root) {
  auto opened = open_store_root(root);
  if (!opened.ok()) std::abort();
  return ExportSource{*opened, std::make_shared<WarningIntervals>(std::chrono::minutes(1)),
                      [] { return std::chrono::steady_clock::now(); }};
}

std::vector<BlockInfo> blocks_at(const std::vector<fs::path>& dirs) {
  std::vector<BlockInfo> out;
  for (const auto& d : dirs) out.push_back(BlockInfo{d, 0, 300, 0, std::nullopt});
  return out;
}

// Lines of a few pieces, so that a block is read over several of them.
std::string several_pieces_of_lines() {
  std::string text;
  while (text.size() < 4 * ExportStream::kChunkBytes) text += sample_line_of(200, "m", 1) + "\n";
  return text;
}

// A block whose file can never be read holds no stored sample: it is skipped with a warning,
// wherever it comes, and the export stays whole.
TEST(ExportStreamTest, BlocksThatCanNeverBeReadAreSkippedWithAWarning) {
  TempDir tmp;
  const fs::path root = tmp.path();
  const std::string text = several_pieces_of_lines();
  spit(root / "0-100" / "samples.jsonl", text);
  spit(root / "900-1000" / "samples.jsonl", sample_line_of(100, "last", 2) + "\n");
  struct Case {
    const char* block;
    const char* why;
  } cases[] = {{"100-200", "not a regular file"},  // a FIFO: its opening would wait for a writer
               {"200-300", "not a regular file"},  // a directory
               {"300-400", "not a regular file"},  // a socket: it cannot be opened at all
               {"400-500", "gone"},                // removed since the listing
               {"500-600", "gone"},                // replaced by a file
               {"600-700", "a symbolic link"},
               {"700-800", "not a regular file"}};  // a device, where one can be made
  for (const auto& c : cases) fs::create_directories(root / c.block);
  ASSERT_EQ(::mkfifo((root / "100-200" / "samples.jsonl").c_str(), 0600), 0);
  fs::create_directories(root / "200-300" / "samples.jsonl");
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (root / "300-400" / "samples.jsonl").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  fs::remove(root / "400-500");
  fs::remove(root / "500-600");
  spit(root / "500-600", "x");
  fs::create_symlink(root / "0-100" / "samples.jsonl", root / "600-700" / "samples.jsonl");
  const bool device = ::mknod((root / "700-800" / "samples.jsonl").c_str(), S_IFCHR | 0600,
                              makedev(1, 3)) == 0;  // /dev/null's numbers

  // A bad block first, between the good ones and last.
  std::vector<fs::path> order{root / "100-200", root / "0-100"};
  for (const auto& c : cases) {
    if (std::string_view(c.block) != "100-200") order.push_back(root / c.block);
  }
  order.push_back(root / "900-1000");
  order.push_back(root / "100-200");
  ExportSource source = source_at(root);
  const size_t fds = open_descriptors();
  testing::internal::CaptureStdout();
  korven_test::install_test_logger(LogLevel::Warn);
  ExportStream stream(std::move(source), blocks_at(order), {}, {}, std::nullopt);
  ASSERT_TRUE(stream.start().ok());
  auto body = stream.read_all();
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(body.ok()) << body.error().render();
  EXPECT_EQ(line_count(*body), line_count(text));  // the good lines and "last", joined
  EXPECT_EQ(metrics_of(*body).back(), "last");
  EXPECT_EQ(open_descriptors(), fds);
  for (const auto& c : cases) {
    if (std::string_view(c.block) == "700-800" && !device) continue;
    EXPECT_THAT(log, HasSubstr("export skips " + (root / c.block / "samples.jsonl").string() +
                               ": " + c.why))
        << c.block;
  }

  // Blocks the agent may not read, really refused (root reads anything: the check runs as
  // nobody then).
  spit(root / "1000-1100" / "samples.jsonl", sample_line_of(100, "hidden", 3) + "\n");
  spit(root / "1100-1200" / "samples.jsonl", sample_line_of(100, "hidden", 4) + "\n");
  ASSERT_EQ(::chmod((root / "1000-1100" / "samples.jsonl").c_str(), 0), 0);
  ASSERT_EQ(::chmod((root / "1100-1200").c_str(), 0), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  const int status = in_child([&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
    testing::internal::CaptureStdout();
    ExportStream denied(source_at(root),
                        blocks_at({root / "1000-1100", root / "900-1000", root / "1100-1200"}), {},
                        {}, std::nullopt);
    auto all = denied.start().ok() ? denied.read_all() : Result<std::string>(Error("failed"));
    const std::string said = testing::internal::GetCapturedStdout();
    const std::string skip = "export skips " + root.string();
    if (!all.ok() || metrics_of(*all) != std::vector<std::string>{"last"}) return 3;
    if (said.find(skip + "/1000-1100/samples.jsonl: permission denied") == std::string::npos ||
        said.find(skip + "/1100-1200/samples.jsonl: permission denied") == std::string::npos)
      return 4;
    return 0;
  });
  EXPECT_EQ(status, 0) << "2: no other user, 3: the export failed or was not whole, 4: warnings";
}

// A client repeating exports adds no warning per block: each block's is logged at most once a
// minute, while every export still skips it.
TEST(ExportStreamTest, ASkipWarningIsLoggedAtMostOnceAMinute) {
  TempDir tmp;
  const fs::path root = tmp.path();
  spit(root / "0-7200000" / "samples.jsonl", sample_line_of(100, "m", 1) + "\n");
  const fs::path fifo = root / "7200000-14400000" / "samples.jsonl";
  const fs::path dir = root / "14400000-21600000" / "samples.jsonl";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir);
  auto store = open_store(root);
  ManualSteadyClock clock;
  store->set_steady_clock(clock.fn());
  korven_test::install_test_logger(LogLevel::Warn);
  auto exports = [&](int n) {
    testing::internal::CaptureStdout();
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(metrics_of(body_of(store->start_export({}, {}, std::nullopt))),
                std::vector<std::string>{"m"});
      *clock.now += std::chrono::seconds(10);
    }
    return testing::internal::GetCapturedStdout();
  };
  const std::string first_minute = exports(6);
  const std::string next_minute = exports(1);
  for (const auto& path : {fifo, dir}) {
    const std::string warning = "export skips " + path.string() + ": not a regular file";
    EXPECT_EQ(occurrences(first_minute, warning), 1u) << first_minute;
    EXPECT_EQ(occurrences(next_minute, warning), 1u) << next_minute;
  }
}

// No descriptor left (like no memory, or an I/O error) may pass: skipping the block would report
// a failure as a whole export.
TEST(ExportStreamTest, AFailureThatMayPassFailsTheExport) {
  TempDir tmp;
  const fs::path good = tmp.path() / "0-100";
  const fs::path next = tmp.path() / "100-200";
  const std::string text = several_pieces_of_lines();
  spit(good / "samples.jsonl", text);
  spit(next / "samples.jsonl", text);
  const std::string cause = "reading samples file " + (next / "samples.jsonl").string();

  // Met at the start: the export fails before any of its reply is sent.
  EXPECT_EQ(
      in_child([&] {
        ExportStream first(source_at(tmp.path()), blocks_at({next, good}), {}, {}, std::nullopt);
        DescriptorsUsedUp used_up;
        auto started = first.start();
        return !started.ok() && started.error().message() == cause &&
                       started.error().chain().at(1) == "Too many open files (os error 24)"
                   ? 0
                   : 1;
      }),
      0);

  // Met later: the pieces before it stand, then every further piece fails.
  EXPECT_EQ(
      in_child([&] {
        ExportStream later(source_at(tmp.path()), blocks_at({good, next}), {}, {}, std::nullopt);
        const int first_file = lowest_free_descriptor();
        if (!later.start().ok()) return 1;
        DescriptorsUsedUp used_up(first_file);  // the first block's file is open already
        size_t lines = 0;
        for (;;) {
          auto chunk = later.next_chunk();
          if (!chunk.ok()) {
            if (chunk.error().message() != cause) return 2;
            break;
          }
          if (!*chunk) return 3;  // ended as a success
          lines += size_t(std::count((*chunk)->begin(), (*chunk)->end(), '\n'));
        }
        if (lines + 1 != line_count(text)) return 4;  // every line of the first came
        return later.next_chunk().ok() ? 5 : 0;
      }),
      0);
}

// In a child process: a mount namespace of its own, in which it may mount (false when it may
// not), so that its mounts go with it.
constexpr int kNoMount = 77;
bool enter_mount_namespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  if (uid != 0) {
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A file that opens but whose reads fail: a network attribute that the loopback device cannot
// give (the kernel answers EINVAL), handed to the export as the open block's file (one mounted
// over the samples file is never read, being on another mount).
TEST(ExportStreamTest, ReadFailingAfterTheOpenFailsTheExport) {
  const char* failing = "/sys/class/net/lo/speed";
  {
    UniqueFd probe(::open(failing, O_RDONLY | O_CLOEXEC));
    char byte;
    if (!probe.valid() || ::pread(probe.get(), &byte, 1, 0) >= 0)
      GTEST_SKIP() << failing << " does not fail its reads here";
  }
  TempDir tmp;
  const fs::path block = tmp.path() / "0-100";
  spit(block / "samples.jsonl", "");
  ExportSource source = source_at(tmp.path());
  source.duplicate_open_block_fd = [&](const std::string& name) {
    return name == "0-100" ? ::open(failing, O_RDONLY | O_CLOEXEC) : -1;
  };
  ExportStream stream(source, {BlockInfo{block, 0, 100, 0, std::nullopt}}, {}, {}, std::nullopt);
  auto started = stream.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(),
            "reading samples file " + (block / "samples.jsonl").string());
}

// A directory from outside the store bind-mounted in a block and in place of a whole block:
// pruning removes the block's own files and never what is mounted, and the size leaves the mounts
// out, so that the budget removes no other block for them.
TEST(Pruning, NothingMountedInTheStoreIsRemovedOrCounted) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  const fs::path outside = tmp.path() / "outside";
  spit(outside / "keep", std::string(4096, 'k'));
  spit(outside / "dir" / "keep", "k");
  make_block(root, 0, 10, 100);  // expired, a mount inside
  fs::create_directories(root / "0-10" / "sub" / "mnt");
  fs::create_directories(root / "10-20");  // expired, a mount in its place
  make_block(root, 1'000, 1'010, 0);       // the newest, kept by the budget
  const int status = in_child([&] {
    if (!enter_mount_namespace()) return kNoMount;
    for (const fs::path& at : {root / "0-10" / "sub" / "mnt", root / "10-20"}) {
      if (::mount(outside.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return kNoMount;
    }
    // By a budget of nothing first, then by age: everything but the newest expired.
    auto budget = open_store(root, UINT64_MAX, 0);
    if (budget == nullptr) return 1;
    auto listed = budget->list_blocks();
    if (!listed.ok()) return 1;
    for (const BlockInfo& b : *listed) {
      if (b.size_bytes != (b.start_ms == 0 ? 100u : 0u)) return 2;
    }
    if (!budget->prune(2'000).ok() || !fs::exists(root / "10-20")) return 3;
    budget.reset();
    auto aged = open_store(root, 0);
    if (aged == nullptr || !aged->prune(int64_t(1) << 40).ok()) return 1;
    if (slurp(outside / "keep") != std::string(4096, 'k') || slurp(outside / "dir" / "keep") != "k")
      return 4;
    if (fs::exists(root / "0-10" / "samples.jsonl")) return 5;
    return 0;
  });
  if (status == kNoMount) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(status, 0) << "1: no store, 2: a mount counted in a size, 3: the budget removed a "
                          "block for a mount, 4: a mounted file removed, 5: the block's own file "
                          "stayed";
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

// A file from outside the store bind-mounted over the open block's samples file, and a directory
// over another block's: no write, index rebuild or revival of the store goes into either.
TEST(Store, NothingIsWrittenIntoWhatIsMountedInTheStore) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  const fs::path outside = tmp.path() / "outside";
  const std::string kept = "{\"metric\":\"m\",\"labels\":{},\"ts_ms\":7200001,\"value\":1}\n";
  spit(outside / "file", kept);
  spit(outside / "dir" / "samples.jsonl", kept);  // lines without an index: a rebuild at start
  spit(root / "0-7200000" / "samples.jsonl", "");
  fs::create_directories(root / "7200000-14400000");
  const int status = in_child([&] {
    if (!enter_mount_namespace() ||
        ::mount((outside / "file").c_str(), (root / "0-7200000" / "samples.jsonl").c_str(), nullptr,
                MS_BIND, nullptr) != 0 ||
        ::mount((outside / "dir").c_str(), (root / "7200000-14400000").c_str(), nullptr, MS_BIND,
                nullptr) != 0)
      return kNoMount;
    auto store = LocalTsdb::create(root, 48, 2048);
    if (!store.ok()) return 1;
    (*store)->rebuild_stale_indexes();
    for (int64_t ts : {int64_t(1'000), int64_t(7'200'002)}) {
      if ((*store)->write_samples({sample("m", ts, 2)}).ok()) return 2;
    }
    if (slurp(outside / "file") != kept || slurp(outside / "dir" / "samples.jsonl") != kept ||
        block_names(outside / "dir") != std::set<std::string>{"samples.jsonl"})
      return 3;
    return 0;
  });
  if (status == kNoMount) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(status, 0) << "1: no store, 2: a write went through, 3: something written outside";
}

// In a child process: every statx from now on is answered EPERM, as some container runtimes'
// profiles answer it (the C library stands in only for ENOSYS). False when the filter is not in
// force. The child runs this build's code alone, so the native call numbers are the ones it uses.
bool refuse_statx() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_statx, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog {};
  prog.len = static_cast<unsigned short>(std::size(filter));
  prog.filter = filter;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
    return false;
  struct statx st {};
  return ::statx(AT_FDCWD, "/", 0, STATX_TYPE, &st) != 0 && errno == EPERM;
}

// What one block may hold beside its own 300 KiB, what it then counts, and what a pass over a
// 1 MiB budget leaves, the two newer blocks holding 400 KiB each: what lies on another mount
// counts nothing, stays, and makes no other block go. The same where statx is refused.
TEST(Pruning, WhatABlockHoldsCountsAndGoes) {
  constexpr size_t kKiB = 1024;
  constexpr size_t kOwn = 300 * kKiB;
  TempDir tmp;
  const fs::path outside = tmp.path() / "outside";
  const std::string big(4 << 20, 'o');
  spit(outside / "big", big);
  spit(outside / "dir" / "big", big);
  const std::string link_target = (outside / "big").string();
  auto bind = [](const fs::path& from, const fs::path& at) {
    return ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
  };
  using Names = std::set<std::string>;
  struct Case {
    const char* what;
    std::function<bool(const fs::path& block)> put;  // false: it could not be mounted
    uint64_t counted;
    Names kept;        // blocks after the pass
    Names block_left;  // what stays of the oldest block
  } cases[] = {
      {"a regular file",
       [](const fs::path& b) {
         spit(b / "extra", std::string(4096, 'r'));
         return true;
       },
       kOwn + 4096,
       {"10-20", "20-30"},
       {}},
      {"a sparse file",
       [](const fs::path& b) {
         spit(b / "extra", "");
         fs::resize_file(b / "extra", uint64_t(1) << 30);
         return true;
       },
       kOwn,
       {"10-20", "20-30"},
       {}},
      {"a link",
       [&](const fs::path& b) {
         fs::create_symlink(link_target, b / "extra");
         return true;
       },
       kOwn + link_target.size(),
       {"10-20", "20-30"},
       {}},
      {"a mounted directory",
       [&](const fs::path& b) {
         fs::create_directory(b / "extra");
         return bind(outside / "dir", b / "extra");
       },
       kOwn,
       {"0-10", "10-20", "20-30"},
       {"extra"}},
      {"a file mounted at extra",
       [&](const fs::path& b) {
         spit(b / "extra", "");
         return bind(outside / "big", b / "extra");
       },
       kOwn,
       {"0-10", "10-20", "20-30"},
       {"extra"}},
      {"a file mounted over samples.jsonl",
       [&](const fs::path& b) { return bind(outside / "big", b / "samples.jsonl"); },
       0,
       {"0-10", "10-20", "20-30"},
       {"samples.jsonl"}},
  };
  // The third way: statx refused and no mount told by /proc either, where the devices decide
  // (what is mounted then comes from another file system).
  for (const int way : {0, 1, 2}) {
    const bool refused = way > 0;
    SCOPED_TRACE(way == 0 ? "statx" : way == 1 ? "statx refused" : "statx refused, no fdinfo");
    const int status = in_child([&] {
      if (!enter_mount_namespace()) return kNoMount;
      if (way == 2) {
        if (::mount("none", outside.c_str(), "tmpfs", 0, nullptr) != 0 ||
            ::mount("none", "/proc/self/fdinfo", "tmpfs", 0, nullptr) != 0)
          return kNoMount;
        spit(outside / "big", big);
        spit(outside / "dir" / "big", big);
      }
      if (refused && !refuse_statx()) return 10;
      int failed = 0;
      for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const fs::path root = tmp.path() / ("root" + std::to_string(way) + std::to_string(i));
        make_block(root, 0, 10, kOwn);
        make_block(root, 10, 20, 400 * kKiB);
        make_block(root, 20, 30, 400 * kKiB);
        if (!c.put(root / "0-10")) return kNoMount;
        auto store = open_store(root, UINT64_MAX, 1);
        auto listed = store ? store->list_blocks() : Result<std::vector<BlockInfo>>(Error("none"));
        uint64_t counted = UINT64_MAX;
        for (const BlockInfo& b : listed.ok() ? *listed : std::vector<BlockInfo>()) {
          if (b.start_ms == 0) counted = b.size_bytes;
        }
        const bool pruned = store && store->prune(1'000).ok();
        const Names kept = block_names(root);
        const Names left = fs::exists(root / "0-10") ? block_names(root / "0-10") : Names();
        if (counted != c.counted || !pruned || kept != c.kept || left != c.block_left ||
            slurp(outside / "big") != big || slurp(outside / "dir" / "big") != big) {
          std::fprintf(stderr, "%s: counted %llu, %zu blocks kept, %zu entries left\n", c.what,
                       static_cast<unsigned long long>(counted), kept.size(), left.size());
          failed = 1;
        }
      }
      return failed;
    });
    if (status == kNoMount) GTEST_SKIP() << "no mount namespace here";
    ASSERT_NE(status, 10) << "statx could not be refused";
    EXPECT_EQ(status, 0) << "a row went wrong (its line above)";
  }
}

// A file from elsewhere mounted over a block's samples file is not read, nor is a directory from
// elsewhere mounted in a block's place: the export skips each with the warning. One mounted over
// the open block's file once it is open hides none of the writer's lines, which go on into the
// file the writer has open, and the export reads that file.
TEST(Store, AnExportReadsNoMountedFileAndKeepsToTheWritersOwn) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  const fs::path outside = tmp.path() / "outside";
  const std::string foreign = "{\"metric\":\"foreign\",\"labels\":{},\"ts_ms\":1,\"value\":1}\n";
  spit(outside / "file", foreign);
  spit(outside / "dir" / "samples.jsonl", foreign);
  spit(root / "0-7200000" / "samples.jsonl",
       "{\"metric\":\"covered\",\"labels\":{},\"ts_ms\":1,\"value\":1}\n");
  fs::create_directories(root / "14400000-21600000");
  const fs::path old_samples = root / "0-7200000" / "samples.jsonl";
  const fs::path open_samples = root / "7200000-14400000" / "samples.jsonl";
  const fs::path mounted_block = root / "14400000-21600000";
  const int status = in_child([&] {
    if (!enter_mount_namespace()) return kNoMount;
    auto store = LocalTsdb::create(root, UINT64_MAX, 2048);
    if (!store.ok() || !(*store)->write_samples({sample("own", 7'200'001, 1)}).ok()) return 1;
    for (const fs::path& at : {old_samples, open_samples}) {
      if (::mount((outside / "file").c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return kNoMount;
    }
    if (::mount((outside / "dir").c_str(), mounted_block.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return kNoMount;
    if (!(*store)->write_samples({sample("own", 7'200'002, 2)}).ok()) return 2;
    testing::internal::CaptureStdout();
    korven_test::install_test_logger(LogLevel::Warn);
    auto stream = (*store)->start_export({}, {}, std::nullopt);
    auto body = stream.ok() ? stream->read_all() : Result<std::string>(Error("no export"));
    const std::string log = testing::internal::GetCapturedStdout();
    if (!body.ok() || *body != "own 7200001 1.000000\nown 7200002 2.000000") {
      std::fprintf(stderr, "body: %s\n", body.ok() ? body->c_str() : "failed");
      return 3;
    }
    for (const fs::path& skipped : {old_samples, mounted_block / "samples.jsonl"}) {
      if (log.find("export skips " + skipped.string() + ": on another mount") == std::string::npos)
        return 4;
    }
    if (log.find(open_samples.string()) != std::string::npos) return 5;
    return 0;
  });
  if (status == kNoMount) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(status, 0) << "1: no store, 2: a write failed, 3: the wrong lines, 4: no skip "
                          "warning, 5: the open block was skipped";
}

// A chain of `depth` directories below `dir`, a file of `bytes` at its end, made through
// descriptors so that no path grows with the depth.
void make_deep_tree(const fs::path& dir, int depth, size_t bytes) {
  fs::create_directories(dir);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < depth && fd.valid(); ++i) {
    if (::mkdirat(fd.get(), "d", 0777) != 0) std::abort();
    fd.reset(::openat(fd.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  UniqueFd file(::openat(fd.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  size_t written = 0;
  if (!file.valid() || !sys::write_all_fd(file.get(), std::string(bytes, 'd'), written).ok())
    std::abort();
}

// A tree far deeper than the descriptors the process may hold, in an expired block: counted whole
// and removed.
TEST(Pruning, ADeepTreeCostsNoDescriptorPerLevel) {
  TempDir tmp;
  make_block(tmp.path(), 0, 10, 100);
  make_deep_tree(tmp.path() / "0-10" / "deep", 300, 1000);
  const int status = in_child([&] {
    auto store = LocalTsdb::create(tmp.path(), 0, 2048);
    if (!store.ok() || lowest_free_descriptor() > 32) return 1;
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    auto listed = (*store)->list_blocks();
    if (!listed.ok() || listed->size() != 1 || listed->front().size_bytes != 1100) return 2;
    if (!(*store)->prune(1'000).ok() || fs::exists(tmp.path() / "0-10")) return 3;
    return 0;
  });
  EXPECT_EQ(status, 0) << "1: no store, 2: not counted whole, 3: not removed";
}

// A directory moved away from below the removal walk while the walk is in it: coming back up,
// ".." leads to the directory it now lies in, not to the one the walk came from, so the walk ends
// there and removes nothing of that directory, whose names could match those the walk had left.
TEST(Pruning, ASubtreeMovedAwayDuringTheRemovalEndsItThere) {
  TempDir tmp;
  const fs::path block = tmp.path() / "0-10";
  const fs::path outside = tmp.path() / "outside";
  for (const char* sub : {"y", "z"}) {
    spit(block / "x" / sub / "f", "f");
    spit(outside / sub / "keep", "k");
  }
  UniqueFd dir(::open(block.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string moved;
  // At the first entry of whichever of y and z the walk goes into first, that one is moved.
  auto move_first_below_x = [&](int in, const char*) {
    struct stat st {};
    if (!moved.empty() || ::fstat(in, &st) != 0) return;
    for (const char* sub : {"y", "z"}) {
      struct stat s {};
      if (::stat((block / "x" / sub).c_str(), &s) == 0 && s.st_ino == st.st_ino) moved = sub;
    }
    if (!moved.empty()) fs::rename(block / "x" / moved, outside / "moved");
  };
  const bool removed = remove_dir_entries(dir.get(), {}, move_first_below_x);
  const int err = errno;
  EXPECT_FALSE(removed);
  EXPECT_EQ(err, ESTALE) << std::strerror(err);
  ASSERT_FALSE(moved.empty()) << "the walk never went below x";
  for (const char* sub : {"y", "z"}) EXPECT_EQ(slurp(outside / sub / "keep"), "k") << sub;
  EXPECT_TRUE(fs::exists(outside / "moved"));
  const std::string other = moved == "y" ? "z" : "y";
  EXPECT_TRUE(fs::exists(block / "x" / other / "f"));  // left for the next pass
}

// The oldest block's removal fails, its bytes staying (put back in the middle of the pass): the
// pass counts them still and goes on to the next block, so the store ends within its budget.
TEST(Pruning, AFailedRemovalStaysCountedAndTheNextBlockGoes) {
  constexpr size_t kKiB = 1024;
  TempDir tmp;
  make_block(tmp.path(), 10, 20, 600 * kKiB);
  make_block(tmp.path(), 20, 30, 600 * kKiB);
  make_block(tmp.path(), 30, 40, 100 * kKiB);
  auto store = open_store(tmp.path(), UINT64_MAX, 1);
  store->set_prune_hook([&](const fs::path& block) {
    if (block.filename() == "10-20") spit(block / "samples.jsonl", std::string(600 * kKiB, 'x'));
  });
  ASSERT_TRUE(store->prune(1'000).ok());
  EXPECT_EQ(block_names(tmp.path()), (std::set<std::string>{"10-20", "30-40"}));
}

// With statx refused, both passes still see what the blocks hold: a block that ended 60 h ago
// goes under a 48 h retention, and of three 600 KB blocks over a 1 MiB budget the two oldest go.
// No entry is left unseen, so none is warned of.
TEST(Pruning, BothPassesSeeTheBlocksWhenStatxIsRefused) {
  constexpr int64_t kHour = 3'600'000;
  constexpr size_t kBlockBytes = 600'000;
  const int64_t now = 1'000 * kHour;
  TempDir tmp;
  make_block(tmp.path(), now - 62 * kHour, now - 60 * kHour, 100);
  const std::string old_sub = block_dir_name(now - 62 * kHour, now - 60 * kHour) + "/sub";
  spit(tmp.path() / old_sub / "f", "x");
  for (int64_t hours : {6, 4, 2}) make_block(tmp.path(), now - hours * kHour, now, kBlockBytes);
  const int status = in_child([&] {
    if (!refuse_statx()) return 10;
    testing::internal::CaptureStdout();
    korven_test::install_test_logger(LogLevel::Warn);
    auto store = LocalTsdb::create(tmp.path(), 48, 1);
    if (!store.ok()) return 1;
    auto listed = (*store)->list_blocks();
    if (!listed.ok() || listed->size() != 4) return 2;
    for (const BlockInfo& b : *listed) {
      if (b.size_bytes != (b.end_ms == now ? kBlockBytes : 101u)) return 3;
    }
    if (!(*store)->prune(now).ok()) return 4;
    const std::string log = testing::internal::GetCapturedStdout();
    std::fprintf(stderr, "%s", log.c_str());
    return log.find("cannot look at") == std::string::npos ? 0 : 5;
  });
  ASSERT_NE(status, 10) << "statx could not be refused";
  EXPECT_EQ(status, 0) << "1: no store, 2: not listed, 3: a size not counted, 4: no pass, 5: an "
                          "entry unseen";
  EXPECT_EQ(block_names(tmp.path()), (std::set<std::string>{block_dir_name(now - 2 * kHour, now)}));
}

// What a block holds that the agent may not look at (the entries of a directory it may list but
// not search, a directory it may not list) counts nothing and stays, and is never passed over in
// silence: one warning for the cause, however many entries and passes meet it, again a minute on.
TEST(Pruning, WhatCannotBeLookedAtIsWarnedOncePerCause) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  const fs::path block = root / "0-10";
  make_block(root, 0, 10, 100);
  spit(block / "unsearchable" / "a", "a");
  spit(block / "unsearchable" / "b", "b");
  spit(block / "unlistable" / "c", "c");
  const int status = in_child([&] {
    // Root searches and lists every directory: the passes run as an ordinary user.
    constexpr uid_t kNobody = 65534;
    if (::geteuid() == 0) {
      for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
        if (::lchown(e.path().c_str(), kNobody, kNobody) != 0) return 1;
      if (::chown(tmp.path().c_str(), kNobody, kNobody) != 0 || ::setgroups(0, nullptr) != 0 ||
          ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
        return 1;
    }
    if (::chmod((block / "unsearchable").c_str(), 0600) != 0 ||
        ::chmod((block / "unlistable").c_str(), 0300) != 0)
      return 1;
    testing::internal::CaptureStdout();
    korven_test::install_test_logger(LogLevel::Warn);
    auto store = LocalTsdb::create(root, 0, 2048);
    if (!store.ok()) return 1;
    ManualSteadyClock clock;
    (*store)->set_steady_clock(clock.fn());
    auto listed = (*store)->list_blocks();
    const bool counted = listed.ok() && listed->size() == 1 && listed->front().size_bytes == 100;
    const bool pruned = (*store)->prune(1'000).ok() && (*store)->prune(1'000).ok();
    const std::string first_minute = testing::internal::GetCapturedStdout();
    *clock.now += std::chrono::seconds(61);
    testing::internal::CaptureStdout();
    (void)(*store)->prune(1'000);
    const std::string next_minute = testing::internal::GetCapturedStdout();
    std::fprintf(stderr, "%s%s", first_minute.c_str(), next_minute.c_str());
    if (!counted) return 2;
    if (!pruned || fs::exists(block / "samples.jsonl")) return 3;
    // Whichever of the two directories the walk meets first.
    const std::string warning = "local TSDB cannot look at " + block.string() + "/un";
    const std::string cause = ": Permission denied (os error 13)";
    if (occurrences(first_minute, "cannot look at") != 1 ||
        occurrences(first_minute, warning) != 1 || occurrences(first_minute, cause) != 1)
      return 4;
    if (occurrences(next_minute, "cannot look at") != 1) return 5;
    return 0;
  });
  fs::permissions(block / "unsearchable", fs::perms::owner_all, fs::perm_options::add);
  fs::permissions(block / "unlistable", fs::perms::owner_all, fs::perm_options::add);
  EXPECT_EQ(status, 0) << "1: no setup, 2: counted, 3: not pruned, 4: not one warning for the "
                          "cause in the first minute, 5: none in the next";
  EXPECT_TRUE(fs::exists(block / "unsearchable" / "a"));
}

// What takes a file's place between the look at its name and its opening: a file that is open is
// looked at again (a pipe swapped in), and one being made is made exclusively, so that what was
// put there meanwhile is looked at like any other (a pipe, a link); a regular file is opened.
TEST(Store, WhatTakesAFilesPlaceBeforeItOpensIsLookedAtAgain) {
  TempDir tmp;
  const fs::path outside = tmp.path() / "outside";
  spit(outside, "kept");
  struct Case {
    const char* what;
    bool exists;
    int flags;
    std::function<void(const fs::path&)> put;
    int err;  // 0: opened
  } cases[] = {
      {"a pipe for a file read", true, O_RDONLY,
       [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, EINVAL},
      {"a pipe for a file read and written", true, O_RDWR,
       [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, EINVAL},
      {"a pipe for a file made", false, O_RDWR | O_CREAT,
       [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, EINVAL},
      {"a link for a file made", false, O_WRONLY | O_CREAT | O_APPEND,
       [&](const fs::path& p) { fs::create_symlink(outside, p); }, ELOOP},
      {"a regular file for a file made", false, O_WRONLY | O_CREAT | O_APPEND,
       [](const fs::path& p) { spit(p, "x"); }, 0},
  };
  for (const Case& c : cases) {
    const fs::path dir = tmp.path() / "dir";
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.exists) spit(dir / "f", "stored");
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    bool put = false;
    auto between = [&] {
      if (std::exchange(put, true)) return;
      fs::remove(dir / "f");
      c.put(dir / "f");
    };
    UniqueFd fd(open_store_file_at(dir_fd.get(), "f", c.flags, 0666, between));
    const int err = fd.valid() ? 0 : errno;
    EXPECT_TRUE(put) << c.what;
    EXPECT_EQ(err, c.err) << c.what << ": " << std::strerror(err);
    struct stat st {};
    if (fd.valid()) {
      EXPECT_TRUE(::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) << c.what;
    }
  }
  EXPECT_EQ(slurp(outside), "kept");
}

TEST(Sampling, EverySeriesOfTheRegistryStampedWithTheTickTime) {
  auto registry = MetricsRegistry::create();
  ASSERT_TRUE(registry.ok());
  for (int i = 0; i < 3; ++i) registry->inc_error("gpu");
  registry->observe_scrape_duration("cpu", 0.25);
  auto gathered = registry->gather();
  auto samples = samples_from_registry(*registry, 5000);
  size_t series = 0;
  for (const auto& f : gathered) series += f.samples.size();
  EXPECT_EQ(samples.size(), series);
  for (const auto& s : samples) EXPECT_EQ(s.ts_ms, 5000);

  auto find = [&](std::string_view metric) -> const Sample* {
    for (const auto& s : samples) {
      if (s.metric == metric) return &s;
    }
    return nullptr;
  };
  const Sample* errors = find("korven_agent_errors_total");
  ASSERT_NE(errors, nullptr);
  EXPECT_EQ(errors->labels, (Labels{{"collector", "gpu"}}));
  EXPECT_EQ(errors->value, 3.0);
  EXPECT_EQ(find("korven_gpu_power_watts"), nullptr);  // labelled, no series yet

  // A repeated label name keeps its later value.
  metrics::GatheredFamily twice{
      "x", "", metrics::FamilyType::Gauge, {{{{"a", "1"}, {"a", "2"}}, 1.0}}};
  EXPECT_EQ(samples_from_gathered({twice}, 1)[0].labels, (Labels{{"a", "2"}}));
}

TEST(AgentStore, SwitchPathAndFailure) {
  TempDir tmp;
  AgentConfig config = AgentConfig::defaults();
  config.local_tsdb_path = (tmp.path() / "store").string();
  config.local_tsdb_retention_hours = 5;
  config.local_tsdb_max_disk_mb = 7;
  auto store = open_agent_store(config);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->root(), tmp.path() / "store");
  EXPECT_EQ(store->retention_hours(), 5u);
  EXPECT_EQ(store->max_disk_mb(), 7u);

  testing::internal::CaptureStdout();
  korven_test::install_test_logger(LogLevel::Warn);
  EXPECT_EQ(open_agent_store(config), nullptr);  // the first one holds the store
  spit(tmp.path() / "file", "x");
  const std::string in_use = config.local_tsdb_path;
  config.local_tsdb_path = (tmp.path() / "file" / "store").string();
  EXPECT_EQ(open_agent_store(config), nullptr);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_THAT(
      log, HasSubstr("Local TSDB disabled: failed to init at " + in_use + " (locking TSDB path " +
                     in_use + ": in use by another process); on-agent buffer is OFF."));
  // The warning keeps the OS cause after the context.
  EXPECT_THAT(log, HasSubstr("Local TSDB disabled: failed to init at " + config.local_tsdb_path +
                             " (creating TSDB path " + config.local_tsdb_path +
                             ": Not a directory (os error 20)); on-agent buffer is OFF."));
  config.local_tsdb_path = (tmp.path() / "other").string();
  config.enable_local_tsdb = false;
  EXPECT_EQ(open_agent_store(config), nullptr);
  EXPECT_FALSE(fs::exists(tmp.path() / "other"));
}

TEST(ExportReplyTest, StatusOrderHeadersAndBody) {
  TempDir tmp;
  std::shared_ptr<LocalTsdb> none;
  struct Case {
    const char* query;
    bool with_store;
    unsigned status;
    std::string body;
  } cases[] = {
      {"from=abc", false, 400, "Failed to deserialize query string: invalid digit found in string"},
      {"to=1&to=2", true, 400, "Failed to deserialize query string: duplicate field `to`"},
      {"from=", true, 400,
       "Failed to deserialize query string: cannot parse integer from empty string"},
      {"from=1", false, 404, "local TSDB disabled"},
  };
  auto store = open_store(tmp.path());
  for (const auto& c : cases) {
    auto reply = reply_for(c.with_store ? store : none, c.query);
    EXPECT_EQ(reply.status, c.status) << c.query;
    EXPECT_EQ(reply.body, c.body) << c.query;
    EXPECT_EQ(reply.stream, nullptr);
    ASSERT_EQ(reply.headers.size(), 1u);
    EXPECT_EQ(reply.headers[0].second, "text/plain; charset=utf-8");
  }

  auto empty = reply_for(store, "");
  EXPECT_EQ(empty.status, 200u);
  ASSERT_NE(empty.stream, nullptr);
  auto empty_body = empty.stream->read_all();
  ASSERT_TRUE(empty_body.ok());
  EXPECT_EQ(*empty_body, "");
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(empty.headers, (H{{"content-type", "text/plain; charset=utf-8"},
                              {"cache-control", "no-store, max-age=0, must-revalidate"}}));

  ASSERT_TRUE(store
                  ->write_samples(
                      {sample("m", 1000, 1.0), sample("m", 2000, 2.0, {{"b", "2"}, {"a", "1"}})})
                  .ok());
  auto full = reply_for(store, "metrics=+m+,x&from=%2B1000");
  ASSERT_NE(full.stream, nullptr);
  auto full_body = full.stream->read_all();
  ASSERT_TRUE(full_body.ok());
  EXPECT_EQ(*full_body, "m 1000 1.000000\nm{a=\"1\",b=\"2\"} 2000 2.000000");

  ASSERT_TRUE(store->flush_current().ok());
  fs::remove_all(tmp.path());
  testing::internal::CaptureStdout();
  korven_test::install_test_logger(LogLevel::Warn);
  auto failed = reply_for(store, "");
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("tsdb export failed: reading " + tmp.path().string()));
  EXPECT_EQ(failed.status, 500u);
  EXPECT_TRUE(failed.headers.empty());
  EXPECT_EQ(failed.body, "");
}

}  // namespace
}  // namespace agent_core::tsdb
