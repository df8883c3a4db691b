#include "tsdb/listing.hpp"

#include "base/result.hpp"
#include "support/test_logging.hpp"
#include "support/tsdb_fixture.hpp"
#include "tsdb/records.hpp"
#include "tsdb/store.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace agent_core::tsdb {
namespace {

namespace fs = std::filesystem;
using korven_test::block_names;
using korven_test::body_of;
using korven_test::date_back;
using korven_test::enter_mount_namespace;
using korven_test::expect_whole_sample_lines;
using korven_test::in_child;
using korven_test::kNoMount;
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
using korven_test::trust_index;
using ::testing::HasSubstr;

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

// Puts a filter of system calls in force on this thread and those it starts.
template <std::size_t N>
bool filter_system_calls(struct sock_filter (&filter)[N]) {
  struct sock_fprog prog {};
  prog.len = static_cast<unsigned short>(N);
  prog.filter = filter;
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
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
  if (!filter_system_calls(filter)) return false;
  struct statx st {};
  return ::statx(AT_FDCWD, "/", 0, STATX_TYPE, &st) != 0 && errno == EPERM;
}

// A statx as kernels before 5.8 answer it: whatever it is asked for, it tells no mount id. Each
// statx of this thread and those it starts is trapped and made again from the handler, marked
// in its unused sixth argument so that the filter lets that one through.
constexpr uint32_t kStatxMadeAgain = 0x6b6f7276;

void answer_without_mount_id(int, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  greg_t* r = uc->uc_mcontext.gregs;
  long args[5] = {r[REG_RDI], r[REG_RSI], r[REG_RDX], r[REG_R10], r[REG_R8]};
  greg_t& result = r[REG_RAX];
#elif defined(__aarch64__)
  auto* r = uc->uc_mcontext.regs;
  long args[5] = {long(r[0]), long(r[1]), long(r[2]), long(r[3]), long(r[4])};
  auto& result = r[0];
#endif
  const int saved = errno;
  const long made =
      ::syscall(__NR_statx, args[0], args[1], args[2], args[3], args[4], long(kStatxMadeAgain));
  if (made == 0) reinterpret_cast<struct statx*>(args[4])->stx_mask &= ~unsigned(STATX_MNT_ID);
  result = made == 0 ? 0 : -errno;
  errno = saved;
}

// In a child process: every statx from now on answers without a mount id. False when that is
// not in force (or not made on this machine's architecture).
bool statx_without_mount_id() {
#if defined(__x86_64__) || defined(__aarch64__)
  struct sigaction trap {};
  trap.sa_sigaction = answer_without_mount_id;
  trap.sa_flags = SA_SIGINFO;
  if (::sigaction(SIGSYS, &trap, nullptr) != 0) return false;
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_statx, 0, 2),
      // The low half of the sixth argument, on these little-endian machines.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args) + 5 * sizeof(__u64)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kStatxMadeAgain, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
  };
  if (!filter_system_calls(filter)) return false;
  struct statx st {};
  return ::statx(AT_FDCWD, "/", 0, STATX_TYPE | STATX_MNT_ID, &st) == 0 &&
         (st.stx_mask & STATX_TYPE) != 0 && (st.stx_mask & STATX_MNT_ID) == 0;
#else
  return false;
#endif
}

// What one block may hold beside its own 300 KiB, what it then counts, and what a pass over a
// 1 MiB budget leaves, the two newer blocks holding 400 KiB each: what lies on another mount
// counts nothing, stays, and makes no other block go. The same where statx tells no mount id
// (the descriptor's fdinfo tells it) and where statx is refused.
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
  // The fourth way: statx refused and no mount told by /proc either, where the devices decide
  // (what is mounted then comes from another file system).
  const char* const ways[] = {"statx", "statx without a mount id", "statx refused",
                              "statx refused, no fdinfo"};
  for (const int way : {0, 1, 2, 3}) {
    const bool refused = way > 1;
    SCOPED_TRACE(ways[way]);
    const int status = in_child([&] {
      if (!enter_mount_namespace()) return kNoMount;
      if (way == 3) {
        if (::mount("none", outside.c_str(), "tmpfs", 0, nullptr) != 0 ||
            ::mount("none", "/proc/self/fdinfo", "tmpfs", 0, nullptr) != 0)
          return kNoMount;
        spit(outside / "big", big);
        spit(outside / "dir" / "big", big);
      }
      if (refused && !refuse_statx()) return 10;
      if (way == 1 && !statx_without_mount_id()) return 11;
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
    ASSERT_NE(status, 11) << "statx could not be made to answer without a mount id";
    EXPECT_EQ(status, 0) << "a row went wrong (its line above)";
  }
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

}  // namespace
}  // namespace agent_core::tsdb
