#include "tsdb/tree_walk.hpp"

#include "base/unique_fd.hpp"
#include "support/tsdb_fixture.hpp"
#include "sys/whole_file.hpp"
#include "tsdb/store.hpp"
#include "tsdb/store_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace agent_core::tsdb {
namespace {

namespace fs = std::filesystem;
using korven_test::in_child;
using korven_test::lowest_free_descriptor;
using korven_test::make_block;
using korven_test::slurp;
using korven_test::spit;
using korven_test::TempDir;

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
  int removal_error = 0;
  TreeVisit removal = removal_visit(removal_error, {});
  removal.entry = [&, remove = removal.entry](int in, const char* name, const EntryStat& entry) {
    move_first_below_x(in, name);
    remove(in, name, entry);
  };
  const bool walked = walk_tree(dir.get(), removal);
  const int err = errno;
  EXPECT_FALSE(walked);
  EXPECT_EQ(err, ESTALE) << std::strerror(err);
  ASSERT_FALSE(moved.empty()) << "the walk never went below x";
  for (const char* sub : {"y", "z"}) EXPECT_EQ(slurp(outside / sub / "keep"), "k") << sub;
  EXPECT_TRUE(fs::exists(outside / "moved"));
  const std::string other = moved == "y" ? "z" : "y";
  EXPECT_TRUE(fs::exists(block / "x" / other / "f"));  // left for the next pass
}

}  // namespace
}  // namespace agent_core::tsdb
