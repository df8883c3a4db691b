#include "tsdb/store_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>

#include "format.hpp"
#include "unique_fd.hpp"

namespace agent_core::tsdb {

namespace fs = std::filesystem;

Error os_error(int err) {
  return Error(os_error_text(err));
}

Error os_error(const std::error_code& ec) {
  return os_error(ec.value());
}

// Paths shown in texts are UTF-8, bad bytes replaced.
std::string shown(const fs::path& p) {
  return format::sanitize_utf8(p.native());
}

Result<void> create_dir_all(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return os_error(ec);
  // create_directories reports success for an existing non-directory on some paths.
  if (!fs::is_directory(dir, ec)) return os_error(ENOTDIR);
  return Ok();
}

// A block directory, made if missing, that is a directory itself and not a link to one: what
// the store writes stays inside its root.
Result<void> create_block_dir(const fs::path& dir) {
  if (auto r = create_dir_all(dir); !r.ok()) return r;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return os_error(errno);
  if (S_ISLNK(st.st_mode)) return os_error(ELOOP);
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  return Ok();
}

// The store's own files are never reached through a symbolic link, and are regular files: a
// pipe or a device in their place would block the opening or never end. (O_NONBLOCK changes
// nothing for a regular file.) -1 with errno set on failure.
int open_store_file(const fs::path& path, int flags, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.valid()) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  return fd.release();
}

Result<void> write_all_fd(int fd, std::string_view data, size_t& written) {
  written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return Error("failed to write whole buffer");
    written += size_t(n);
  }
  return Ok();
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

namespace {

// Forces a directory's entries (a rename into it) to the device. False with errno set.
bool sync_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return false;
  return ::fsync(fd.get()) == 0;
}

// Where a store file's next content is written before it is renamed over the file: a dot name,
// which is never a block, beside the file so that the rename stays in one directory.
fs::path temp_path_for(const fs::path& path) {
  return path.parent_path() / ("." + path.filename().native() + ".tmp");
}

// A new file beside `path` for its next content, its name in `temp`: the usual temporary name,
// one left behind by a crash replaced (unlink removes a link, never what it leads to), or, when
// something the store does not remove holds that name (a directory), a name of its own.
int create_temp_file(const fs::path& path, int flags, fs::path& temp) {
  const int create = flags | O_CREAT | O_EXCL;
  temp = temp_path_for(path);
  int fd = open_store_file(temp, create, 0666);
  if (fd < 0 && errno == EEXIST) {
    if (::unlink(temp.c_str()) == 0) {
      fd = open_store_file(temp, create, 0666);
    } else {
      errno = EEXIST;
    }
  }
  static std::atomic<uint64_t> next{0};
  for (int tries = 0; fd < 0 && errno == EEXIST && tries < 8; ++tries) {
    temp = temp_path_for(path).native() + "." + std::to_string(::getpid()) + "." +
           std::to_string(next.fetch_add(1));
    fd = open_store_file(temp, create, 0666);
  }
  return fd;
}

// Replaces the file with the whole content, written to a new file that is renamed over it: a
// crash never leaves half a file, and a link (hard or symbolic) in its place is replaced, never
// written through. `before_rename`, when given, runs with the new file's modification time
// (which the rename keeps) just before the rename.
Result<void> write_whole_file(
    const fs::path& path, std::string_view content,
    const std::function<void(const struct timespec&)>& before_rename = {}) {
  fs::path temp;
  UniqueFd fd(create_temp_file(path, O_WRONLY, temp));
  if (!fd.valid()) return os_error(errno);
  auto failed = [&](int err) {
    ::unlink(temp.c_str());
    return os_error(err);
  };
  size_t written = 0;
  if (auto r = write_all_fd(fd.get(), content, written); !r.ok()) {
    ::unlink(temp.c_str());
    return r;
  }
  if (before_rename) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed(errno);
    before_rename(st.st_mtim);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return failed(errno);
  return Ok();
}

}  // namespace

// Copies the samples file to a new file of its own, renamed over it; the new file, open for
// appending, or -1 with errno set.
int unshare_samples_file(const fs::path& path) {
  UniqueFd from(open_store_file(path, O_RDONLY));
  if (!from.valid()) return -1;
  fs::path temp;
  UniqueFd to(create_temp_file(path, O_WRONLY | O_APPEND, temp));
  if (!to.valid()) return -1;
  auto failed = [&] {
    const int err = errno;
    ::unlink(temp.c_str());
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
    if (!write_all_fd(to.get(), std::string_view(buf, got), written).ok()) return failed();
  }
  // The copy takes the place of lines that were on disk already: it must be there before the
  // rename can be, or a power loss could bring the file back empty or short.
  if (::fsync(to.get()) != 0) return failed();
  if (::rename(temp.c_str(), path.c_str()) != 0) return failed();
  if (!sync_dir(path.parent_path())) return -1;
  return to.release();
}

// Opens a block's samples file for appending. A file with other names too (a backup tool's hard
// links) is first copied to a file of the store's own, renamed over it, so that the other names
// keep their content and nothing outside the store is written.
int open_samples_for_append(const fs::path& path) {
  UniqueFd fd(open_store_file(path, O_WRONLY | O_CREAT | O_APPEND, 0666));
  if (!fd.valid()) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return -1;
  if (st.st_nlink <= 1) return fd.release();
  return unshare_samples_file(path);
}

// The whole content of a file of at most `cap` bytes; nothing for a larger one, unread when its
// size says so, else after reading no more than a piece past the cap (one that grew meanwhile).
Result<std::optional<std::string>> read_capped_file(const fs::path& path, size_t cap) {
  UniqueFd fd(open_store_file(path, O_RDONLY));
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

bool before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}
// "meta.json", then "index.json" from the same bytes. Before the index is renamed in, the
// samples file, when it was changed in the same clock tick, is dated back to just before the
// index, which is what makes the index count as covering it; done before the rename, that change
// of the file is not after the index's either.
Result<void> write_index_files(const fs::path& dir, const BlockMeta& meta, int samples_fd) {
  const fs::path meta_path = dir / "meta.json";
  const fs::path index_path = dir / "index.json";
  const std::string bytes = block_meta_json(meta);
  if (auto r = write_whole_file(meta_path, bytes); !r.ok()) {
    return std::move(r).context("writing meta " + shown(meta_path));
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
  if (auto r = write_whole_file(index_path, bytes, date_samples_back); !r.ok()) {
    return std::move(r).context("writing index " + shown(index_path));
  }
  return Ok();
}
}  // namespace agent_core::tsdb
