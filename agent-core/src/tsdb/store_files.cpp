#include "tsdb/store_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <vector>

#include "sys/fd_mount.hpp"
#include "sys/whole_file.hpp"
#include "text/format.hpp"
#include "tsdb/tree_walk.hpp"

namespace agent_core::tsdb {

namespace fs = std::filesystem;

Result<std::shared_ptr<const StoreRoot>> open_store_root(const fs::path& path) {
  auto root = std::make_shared<StoreRoot>();
  root->fd.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root->fd.valid()) return os_error(errno).context("reading " + shown(path));
  root->path = path;
  return std::shared_ptr<const StoreRoot>(std::move(root));
}

Error os_error(int err) {
  return Error(os_error_text(err));
}

Error os_error(const std::error_code& ec) {
  return os_error(ec.value());
}

// Paths shown in texts are UTF-8, bad bytes replaced, control characters escaped: a name in the
// store cannot start a line of its own in the log.
std::string shown(const fs::path& p) {
  return text::escape_for_log(text::sanitize_utf8(p.native()));
}

Result<void> create_dir_all(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return os_error(ec);
  // create_directories reports success for an existing non-directory on some paths.
  if (!fs::is_directory(dir, ec)) return os_error(ENOTDIR);
  return Ok();
}

std::optional<uint64_t> mount_id_of(int fd) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &st) == 0 && (st.stx_mask & STATX_MNT_ID) != 0)
    return st.stx_mnt_id;
  return sys::fdinfo_mount_id(fd);
}

namespace {

// A statx refused as a whole rather than for the entry: a filter of the process's system calls
// answers EPERM or EACCES, or ENOSYS where the C library does not stand in. What an entry's own
// failure is (gone, a search permission denied) the look that stands in tells alike.
bool statx_refused(int err) {
  return err == EPERM || err == EACCES || err == ENOSYS;
}

// Without a mount id the two pass for one mount: their devices differ within one mount on some
// file systems (an overlay's files, a subvolume), and no write of the store may fail for that.
// A bind mount of a file or directory of the same file system has the same device anyway; only
// the mount tells it.
bool same_mount(std::optional<uint64_t> parent, std::optional<uint64_t> child) {
  return !parent || !child || parent == child;
}

// For what the store counts, removes or walks into, a lost mount id must not make a mount pass
// for the store's own: there the devices decide, and one that cannot be told counts as foreign.
bool same_mount_for_removal(std::optional<uint64_t> parent, std::optional<uint64_t> child,
                            int parent_fd, dev_t child_dev) {
  if (parent && child) return parent == child;
  struct stat st {};
  return ::fstat(parent_fd, &st) == 0 && st.st_dev == child_dev;
}

}  // namespace

bool on_same_mount(int parent_fd, int child_fd) {
  return same_mount(mount_id_of(parent_fd), mount_id_of(child_fd));
}

bool walks_on_same_mount(int parent_fd, int child_fd) {
  struct stat st {};
  if (::fstat(child_fd, &st) != 0) return false;
  return same_mount_for_removal(mount_id_of(parent_fd), mount_id_of(child_fd), parent_fd,
                                st.st_dev);
}

namespace {

// What statx tells of an entry, from the entry opened as a path alone: that open follows no link
// (a link's own descriptor is given), triggers no automount and acts on no device, and its
// descriptor tells the mount through /proc.
bool look_at_opened_entry(int dir_fd, std::optional<uint64_t> dir_mount, const char* name,
                          EntryStat& out) {
  UniqueFd fd(::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return false;
  out.mode = st.st_mode;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.size = uint64_t(st.st_size);
  out.blocks = uint64_t(st.st_blocks);
  // Straight to /proc: statx has just refused the entry or told no mount, and would again.
  out.foreign =
      !same_mount_for_removal(dir_mount, sys::fdinfo_mount_id(fd.get()), dir_fd, st.st_dev);
  return true;
}

}  // namespace

// The name is looked up like any other, so a mount on it is crossed and its own mount told.
// Where statx is refused, or tells no mount, the entry is looked at through a descriptor.
bool look_at_entry(int dir_fd, std::optional<uint64_t> dir_mount, const char* name,
                   EntryStat& out) {
  struct statx st {};
  if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_TYPE | STATX_INO | STATX_SIZE | STATX_BLOCKS | STATX_MNT_ID, &st) != 0) {
    return statx_refused(errno) && look_at_opened_entry(dir_fd, dir_mount, name, out);
  }
  if ((st.stx_mask & STATX_MNT_ID) == 0 && look_at_opened_entry(dir_fd, dir_mount, name, out))
    return true;
  out.mode = st.stx_mode;
  out.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  out.ino = st.stx_ino;
  out.size = st.stx_size;
  out.blocks = st.stx_blocks;
  const bool has_mount = (st.stx_mask & STATX_MNT_ID) != 0;
  out.foreign = !same_mount_for_removal(
      dir_mount, has_mount ? std::optional<uint64_t>(st.stx_mnt_id) : std::nullopt, dir_fd,
      out.dev);
  return true;
}

// A block directory that is a directory itself and not a link to one: what the store writes
// stays inside its root. O_DIRECTORY refuses anything else before it is opened. A directory from
// elsewhere mounted in its place is refused whatever it is opened for: its files were never the
// store's to write, count, remove or read.
int open_block_dir(int root_fd, const std::string& name, bool create) {
  if (create && ::mkdirat(root_fd, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
  UniqueFd fd(::openat(root_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid() && !on_same_mount(root_fd, fd.get())) {
    errno = EXDEV;
    return -1;
  }
  return fd.release();
}

namespace {

int not_regular_errno(mode_t mode) {
  if (S_ISLNK(mode)) return ELOOP;
  return S_ISDIR(mode) ? EISDIR : EINVAL;
}

}  // namespace

// The store's own files are never reached through a symbolic link, and are regular files: what
// is in their place is looked at before it is opened, since opening a device may act on it and a
// pipe would block the opening or never end. What is opened is looked at again (O_NONBLOCK
// changes nothing for a regular file). With O_CREAT a missing file is made with O_EXCL, so
// nothing put there meanwhile is opened instead. -1 with errno set on failure.
int open_store_file_at(int dir_fd, const char* name, int flags, mode_t mode) {
  return open_store_file_at(dir_fd, name, flags, mode, {});
}

int open_store_file_at(int dir_fd, const char* name, int flags, mode_t mode,
                       const std::function<void()>& between) {
  // A terminal is no regular file, but the open itself would make it the controlling one.
  constexpr int kAlways = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const bool create = (flags & O_CREAT) != 0;
  const bool exclusive = (flags & O_EXCL) != 0;
  for (int tries = 0; tries < 8; ++tries) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !create) return -1;
      if (between) between();
      const int fd = ::openat(dir_fd, name, flags | O_EXCL | kAlways, mode);
      if (fd >= 0 || errno != EEXIST || exclusive) return fd;
      continue;  // made meanwhile: looked at first like any other
    }
    if (exclusive) {
      errno = EEXIST;
      return -1;
    }
    if (!S_ISREG(st.st_mode)) {
      errno = not_regular_errno(st.st_mode);
      return -1;
    }
    if (between) between();
    UniqueFd fd(::openat(dir_fd, name, (flags & ~O_CREAT) | kAlways));
    if (!fd.valid()) {
      if (errno == ENOENT && create) continue;
      return -1;
    }
    if (::fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
      errno = not_regular_errno(st.st_mode);
      return -1;
    }
    // A file from elsewhere mounted over the store's own would be written outside the store, and
    // read as if the store had written it.
    if (!on_same_mount(dir_fd, fd.get())) {
      errno = EXDEV;
      return -1;
    }
    return fd.release();
  }
  errno = EAGAIN;  // replaced again and again while it was being opened
  return -1;
}

// Reads up to `len` bytes at `offset`; fewer only at the end of the file. False on a read
// error (errno tells which).
bool pread_full(int fd, char* buf, size_t len, uint64_t offset, size_t& got) {
  got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, buf + got, len - got, off_t(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  return true;
}

uint64_t next_data_at(int fd, uint64_t offset, uint64_t end) {
  if (offset >= end) return offset;
  const off_t data = ::lseek(fd, off_t(offset), SEEK_DATA);
  if (data < 0) return errno == ENXIO ? end : offset;
  return std::min(uint64_t(data), end);
}

namespace {

// Where a store file's next content is written before it is renamed over the file: a dot name,
// which is never a block, beside the file so that the rename stays in one directory.
std::string temp_name_for(const char* name) {
  return "." + std::string(name) + ".tmp";
}

// A new file beside `name` for its next content, its name in `temp`: the usual temporary name,
// one left behind by a crash replaced (unlink removes a link, never what it leads to), or, when
// something the store does not remove holds that name (a directory), a name of its own.
int create_temp_file(int dir_fd, const char* name, int flags, std::string& temp) {
  const int create = flags | O_CREAT | O_EXCL;
  temp = temp_name_for(name);
  int fd = open_store_file_at(dir_fd, temp.c_str(), create, 0666);
  if (fd < 0 && errno == EEXIST) {
    if (::unlinkat(dir_fd, temp.c_str(), 0) == 0) {
      fd = open_store_file_at(dir_fd, temp.c_str(), create, 0666);
    } else {
      errno = EEXIST;
    }
  }
  static std::atomic<uint64_t> next{0};
  for (int tries = 0; fd < 0 && errno == EEXIST && tries < 8; ++tries) {
    temp = temp_name_for(name) + "." + std::to_string(::getpid()) + "." +
           std::to_string(next.fetch_add(1));
    fd = open_store_file_at(dir_fd, temp.c_str(), create, 0666);
  }
  return fd;
}

// Replaces the file with the whole content, written to a new file that is renamed over it: a
// crash never leaves half a file, and a link (hard or symbolic) in its place is replaced, never
// written through. `before_rename`, when given, runs with the new file's modification time
// (which the rename keeps) just before the rename.
Result<void> write_whole_file(
    int dir_fd, const char* name, std::string_view content,
    const std::function<void(const struct timespec&)>& before_rename = {}) {
  sys::ReplaceSteps steps;
  steps.make_temp = [](int dir, const char* file, std::string& temp) {
    return create_temp_file(dir, file, O_WRONLY, temp);
  };
  if (before_rename) {
    steps.before_rename = [&before_rename](int fd) -> Result<void> {
      struct stat st {};
      if (::fstat(fd, &st) != 0) return os_error(errno);
      before_rename(st.st_mtim);
      return Ok();
    };
  }
  // Not flushed: the meta and index files are a cache that a start rebuilds from the samples
  // file wherever they are missing, do not read or do not cover it.
  return sys::replace_whole_file(dir_fd, name, content, /*sync=*/false, steps);
}

}  // namespace

// Copies the samples file to a new file of its own, renamed over it; the new file, open for
// appending, or -1 with errno set.
int unshare_samples_file(int dir_fd) {
  UniqueFd from(open_store_file_at(dir_fd, kSamplesFile, O_RDONLY));
  if (!from.valid()) return -1;
  std::string temp;
  UniqueFd to(create_temp_file(dir_fd, kSamplesFile, O_RDWR | O_APPEND, temp));
  if (!to.valid()) return -1;
  auto failed = [&] {
    const int err = errno;
    ::unlinkat(dir_fd, temp.c_str(), 0);
    errno = err;
    return -1;
  };
  char buf[65536];
  for (uint64_t offset = 0;;) {
    size_t got = 0;
    if (!pread_full(from.get(), buf, sizeof buf, offset, got)) return failed();
    if (got == 0) break;
    offset += got;
    size_t written = 0;
    if (!sys::write_all_fd(to.get(), std::string_view(buf, got), written).ok()) return failed();
  }
  // The copy takes the place of lines that were on disk already: it must be there before the
  // rename can be, or a power loss could bring the file back empty or short.
  if (::fsync(to.get()) != 0) return failed();
  if (::renameat(dir_fd, temp.c_str(), dir_fd, kSamplesFile) != 0) return failed();
  if (::fsync(dir_fd) != 0) return -1;
  return to.release();
}

// Opens a block's samples file for appending, and for reading (an export reads the open block
// through it, whatever comes to be mounted over its name). A file with other names too (a backup
// tool's hard links) is first copied to a file of the store's own, renamed over it, so that the
// other names keep their content and nothing outside the store is written.
int open_samples_for_append(int dir_fd) {
  UniqueFd fd(open_store_file_at(dir_fd, kSamplesFile, O_RDWR | O_CREAT | O_APPEND, 0666));
  if (!fd.valid()) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return -1;
  if (st.st_nlink <= 1) return fd.release();
  return unshare_samples_file(dir_fd);
}

// The whole content of a file of at most `cap` bytes; nothing for a larger one, unread when its
// size says so, else after reading no more than a piece past the cap (one that grew meanwhile).
Result<std::optional<std::string>> read_capped_file_at(int dir_fd, const char* name, size_t cap) {
  UniqueFd fd(open_store_file_at(dir_fd, name, O_RDONLY));
  if (!fd.valid()) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (uint64_t(st.st_size) > cap) return std::optional<std::string>();
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    if (out.size() + size_t(n) > cap) return std::optional<std::string>();
    out.append(buf, size_t(n));
  }
  return std::optional<std::string>(std::move(out));
}

// Entries go with their names alone (a link, never what it leads to); a directory once the walk
// has emptied it. What lies on another mount stays, and so do the directories holding it.
bool remove_dir_entries(int dir_fd, const UnseenEntry& unseen) {
  return remove_dir_entries(dir_fd, unseen, {});
}

bool remove_dir_entries(int dir_fd, const UnseenEntry& unseen,
                        const std::function<void(int dir_fd, const char* name)>& before_each) {
  int err = 0;
  auto note = [&err](int e) {
    if (err == 0) err = e;
  };
  TreeVisit visit;
  visit.unseen = unseen;
  visit.entry = [&](int in, const char* name, const EntryStat& entry) {
    if (before_each) before_each(in, name);
    if (entry.foreign) {
      note(EXDEV);
    } else if (!S_ISDIR(entry.mode) && ::unlinkat(in, name, 0) != 0 && errno != ENOENT) {
      note(errno);
    }
  };
  visit.left = [&](int in, const char* name) {
    if (::unlinkat(in, name, AT_REMOVEDIR) != 0 && errno != ENOENT) note(errno);
  };
  if (!walk_tree(dir_fd, visit)) note(errno);
  if (err != 0) {
    errno = err;
    return false;
  }
  return true;
}

bool before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}
// "meta.json", then "index.json" from the same bytes. Before the index is renamed in, the
// samples file, when it was changed in the same clock tick, is dated back to just before the
// index, which is what makes the index count as covering it; done before the rename, that change
// of the file is not after the index's either.
Result<void> write_index_files(int dir_fd, const fs::path& dir, const BlockMeta& meta,
                               int samples_fd) {
  const std::string bytes = block_meta_json(meta);
  if (auto r = write_whole_file(dir_fd, kMetaFile, bytes); !r.ok()) {
    return std::move(r).context("writing meta " + shown(dir / kMetaFile));
  }
  auto date_samples_back = [samples_fd](const struct timespec& written) {
    struct stat samples {};
    if (::fstat(samples_fd, &samples) == 0 && before(samples.st_mtim, written)) return;
    struct timespec times[2] = {{0, UTIME_OMIT}, written};
    if (times[1].tv_nsec > 0) {
      --times[1].tv_nsec;
    } else {
      --times[1].tv_sec;
      times[1].tv_nsec = 999'999'999;
    }
    // Without it the index is merely not trusted to cover the file, which costs a read.
    (void)::futimens(samples_fd, times);
  };
  if (auto r = write_whole_file(dir_fd, kIndexFile, bytes, date_samples_back); !r.ok()) {
    return std::move(r).context("writing index " + shown(dir / kIndexFile));
  }
  return Ok();
}
}  // namespace agent_core::tsdb
