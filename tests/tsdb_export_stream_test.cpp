#include "tsdb/export_stream.hpp"

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "base/warning_interval.hpp"
#include "support/exposition_parser.hpp"
#include "support/test_logging.hpp"
#include "support/tsdb_fixture.hpp"
#include "tsdb/export_query.hpp"
#include "tsdb/line_splitter.hpp"
#include "tsdb/listing.hpp"
#include "tsdb/records.hpp"
#include "tsdb/store.hpp"
#include "tsdb/store_files.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace agent_core::tsdb {
namespace {

namespace fs = std::filesystem;
using korven_test::body_of;
using korven_test::enter_mount_namespace;
using korven_test::in_child;
using korven_test::kNoMount;
using korven_test::line_count;
using korven_test::lowest_free_descriptor;
using korven_test::ManualSteadyClock;
using korven_test::metrics_of;
using korven_test::occurrences;
using korven_test::open_store;
using korven_test::sample;
using korven_test::sample_line_of;
using korven_test::spit;
using korven_test::TempDir;
using korven_test::trust_index;
using ::testing::HasSubstr;

size_t open_descriptors() {
  return size_t(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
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

// A filtered export gives what reading every line and then matching its name gives, whichever
// lines are passed over on their bytes alone.
TEST(Store, FilteredExportIsEveryLineReadThenMatched) {
  const std::string lines[] = {
      R"({"metric":"cpu","labels":{"a":"1"},"ts_ms":1,"value":1.5})",
      R"({"metric":"mem","labels":{},"ts_ms":2,"value":2})",
      R"({"metric":"cpu_usage","labels":{"core":"3"},"ts_ms":3,"value":3})",
      R"({"metric":"cp\u0075","labels":{"escaped":"name"},"ts_ms":4,"value":4})",
      R"({"metric":"m\u0065m","labels":{"escaped":"name"},"ts_ms":5,"value":5})",
      R"({"metr\u0069c":"cpu","labels":{"escaped":"key"},"ts_ms":6,"value":6})",
      R"({"metr\u0069c":"cpu","metric":"mem","labels":{},"ts_ms":7,"value":7})",
      R"({"labels":{"metric":"mem"},"ts_ms":8,"metric":"cpu","value":8})",
      R"({"value":9,"labels":{"a":"x\"metric\":\"mem","b":"y\\"},"metric":"cpu","ts_ms":9})",
      R"({"extra":[{"metric":"mem"},"]}"],"metric":"cpu_usage","labels":{},"ts_ms":10,"value":1})",
      R"({"metric":"mem","metric":"cpu","labels":{},"ts_ms":11,"value":11})",
      R"({"metric":"cpu","metric":"mem","labels":{},"ts_ms":12,"value":12})",
      R"(["cpu",{"form":"array"},13,13.0])",
      R"(["mem",{"form":"array"},14,14.0])",
      " {\"metric\" : \"cpu\", \"labels\":{\"spaced\":\"1\"}, \"ts_ms\":15, \"value\":15}\r",
      // Damaged lines, matching or not.
      R"({"metric":"cpu","labels":{},"ts_ms":16)",
      R"({"metric":"mem","labels":)",
      R"({"metric":"cpu","labels":{},"ts_ms":17,"value":17} trailing)",
      "{\"metric\":\"cpu\",\"labels\":{\"bad\":\"\xff\"},\"ts_ms\":18,\"value\":18}",
      "{\"metric\":\"mem\xff\",\"labels\":{},\"ts_ms\":19,\"value\":19}",
      R"({"metric":"cpu-dash","labels":{},"ts_ms":20,"value":20})",
      R"({"metric":5,"labels":{},"ts_ms":21,"value":21})",
      "",
      "   ",
      "not json",
  };
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  TempDir tmp;
  spit(tmp.path() / "0-100" / "samples.jsonl", text);
  auto store = open_store(tmp.path());

  using V = std::vector<std::string>;
  const V pattern_sets[] = {{"cpu"}, {"cpu*"}, {"mem"}, {"mem", "cpu_u*"}, {"cp"}, {"*"}, {}};
  for (const V& patterns : pattern_sets) {
    const MetricMatcher matcher(patterns);
    std::string expected;
    for (const auto& l : lines) {
      Sample s;
      if (!read_stored_line(l, s) || !matcher.matches(s.metric)) continue;
      if (!expected.empty()) expected += "\n";
      expected += format_export_line(s);
    }
    EXPECT_EQ(body_of(store->start_export({}, {}, patterns)), expected)
        << testing::PrintToString(patterns);
  }
  // The table holds lines of both kinds for the first patterns.
  EXPECT_EQ(line_count(body_of(store->start_export({}, {}, V{"cpu"}))) + 1, 7u);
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
  while (text.size() < 2 * ExportStream::kPieceReadBytes + ExportStream::kChunkBytes)
    text += line("bulk", 550, 1);
  spit(tmp_.path() / "500-600" / "samples.jsonl", text);

  auto stream = store_->start_export(500, {}, std::vector<std::string>{"nothing"});
  ASSERT_TRUE(stream.ok());
  size_t pieces = 0;
  uint64_t before = 0;  // the first piece is read as the export starts
  for (;;) {
    EXPECT_LE(stream->bytes_read() - before, ExportStream::kPieceReadBytes);
    before = stream->bytes_read();
    auto chunk = stream->next_chunk();
    ASSERT_TRUE(chunk.ok()) << chunk.error().render();
    if (!*chunk) break;
    EXPECT_EQ(**chunk, "");
    ++pieces;
  }
  EXPECT_GE(pieces, text.size() / ExportStream::kPieceReadBytes);
  EXPECT_EQ(stream->bytes_read(), text.size());  // each byte once: no check before the lines
}

// The export's reading on its own, over blocks in a chosen order.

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

}  // namespace
}  // namespace agent_core::tsdb
