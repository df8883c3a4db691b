#include "tsdb/tree_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"
#include "sys/dir_listing.hpp"

namespace agent_core::tsdb {

namespace {

// A directory the walk is in: where it is, and the directories below it still to go into.
struct Level {
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> subdirs;
  size_t next = 0;
};

class Walk {
 public:
  explicit Walk(const TreeVisit& visit) : visit_(visit) {}

  bool run(int top_fd) {
    UniqueFd top(::openat(top_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.valid()) return failed(errno);
    cur_ = std::move(top);
    if (!enter()) return done();
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.next < level.subdirs.size()) {
        const std::string name = level.subdirs[level.next++];
        go_down(name);
        continue;
      }
      levels_.pop_back();
      if (levels_.empty()) break;
      if (!go_up()) break;
      if (visit_.left) {
        const Level& parent = levels_.back();
        visit_.left(cur_.get(), parent.subdirs[parent.next - 1].c_str());
      }
    }
    return done();
  }

 private:
  bool failed(int err) {
    if (err_ == 0) err_ = err;
    return false;
  }

  // What was not looked at is told, then counted as a failure of the walk.
  bool unseen(const std::string& name, int err) {
    if (visit_.unseen) visit_.unseen(below(name), err);
    return failed(err);
  }

  // The path from the top of the directory the walk goes into (each level's last step down),
  // and of `name` in it when one is given; empty for the top itself.
  std::string below(const std::string& name) const {
    std::string path;
    for (const Level& level : levels_) {
      if (!path.empty()) path += '/';
      path += level.subdirs[level.next - 1];
    }
    if (name.empty()) return path;
    return path.empty() ? name : path + '/' + name;
  }

  bool done() {
    if (err_ == 0) return true;
    errno = err_;
    return false;
  }

  // Visits the entries of the directory `cur_` and notes its directories to go into.
  bool enter() {
    struct stat st {};
    if (::fstat(cur_.get(), &st) != 0) return failed(errno);
    // Without mount ids a bind mount may still lead back up the tree.
    if (!seen_.emplace(st.st_dev, st.st_ino).second) return failed(ELOOP);
    Level level;
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    std::vector<std::string> names;
    if (!sys::read_dir_names(cur_.get(), names)) {
      if (errno == ENOENT) {
        failed(errno);  // removed meanwhile: nothing left unseen
      } else {
        unseen("", errno);
      }
    }
    const std::optional<uint64_t> mount = mount_id_of(cur_.get());
    for (const std::string& name : names) {
      EntryStat entry;
      if (!look_at_entry(cur_.get(), mount, name.c_str(), entry)) {
        if (errno != ENOENT) unseen(name, errno);
        continue;
      }
      visit_.entry(cur_.get(), name.c_str(), entry);
      if (S_ISDIR(entry.mode) && !entry.foreign) level.subdirs.push_back(name);
    }
    levels_.push_back(std::move(level));
    return true;
  }

  void go_down(const std::string& name) {
    UniqueFd sub(
        ::openat(cur_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) {
      if (errno != ENOENT) unseen("", errno);  // `name` is the last step down already
      return;
    }
    // Mounted there since it was looked at.
    if (!walks_on_same_mount(cur_.get(), sub.get())) {
      failed(EXDEV);
      return;
    }
    UniqueFd parent = std::exchange(cur_, std::move(sub));
    if (!enter()) cur_ = std::move(parent);
  }

  // Back to the directory of the level now on top, which ".." must still be.
  bool go_up() {
    UniqueFd up(::openat(cur_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up.valid()) return failed(errno);
    struct stat st {};
    if (::fstat(up.get(), &st) != 0) return failed(errno);
    if (st.st_dev != levels_.back().dev || st.st_ino != levels_.back().ino) return failed(ESTALE);
    cur_ = std::move(up);
    return true;
  }

  const TreeVisit& visit_;
  UniqueFd cur_;
  std::vector<Level> levels_;
  std::set<std::pair<dev_t, ino_t>> seen_;
  int err_ = 0;
};

}  // namespace

bool walk_tree(int dir_fd, const TreeVisit& visit) {
  return Walk(visit).run(dir_fd);
}

// Entries go with their names alone (a link, never what it leads to); a directory once the walk
// has emptied it. What lies on another mount stays, and so do the directories holding it.
TreeVisit removal_visit(int& first_error, UnseenEntry unseen) {
  auto note = [&first_error](int e) {
    if (first_error == 0) first_error = e;
  };
  TreeVisit visit;
  visit.unseen = std::move(unseen);
  visit.entry = [note](int in, const char* name, const EntryStat& entry) {
    if (entry.foreign) {
      note(EXDEV);
    } else if (!S_ISDIR(entry.mode) && ::unlinkat(in, name, 0) != 0 && errno != ENOENT) {
      note(errno);
    }
  };
  visit.left = [note](int in, const char* name) {
    if (::unlinkat(in, name, AT_REMOVEDIR) != 0 && errno != ENOENT) note(errno);
  };
  return visit;
}

bool remove_dir_entries(int dir_fd, const UnseenEntry& unseen) {
  int err = 0;
  if (!walk_tree(dir_fd, removal_visit(err, unseen)) && err == 0) err = errno;
  if (err != 0) {
    errno = err;
    return false;
  }
  return true;
}

}  // namespace agent_core::tsdb
