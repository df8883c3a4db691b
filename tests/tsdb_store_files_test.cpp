#include "tsdb/store_files.hpp"

#include "base/unique_fd.hpp"
#include "support/test_logging.hpp"
#include "support/tsdb_fixture.hpp"
#include "tsdb/listing.hpp"
#include "tsdb/store.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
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
using korven_test::metrics_of;
using korven_test::open_store;
using korven_test::sample;
using korven_test::slurp;
using korven_test::spit;
using korven_test::TempDir;
using ::testing::HasSubstr;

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

}  // namespace
}  // namespace agent_core::tsdb
