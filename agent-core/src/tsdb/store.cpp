#include "tsdb/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <limits>
#include <set>
#include <system_error>

#include "format.hpp"
#include "logging.hpp"
#include "saturating.hpp"
#include "utf8.hpp"

namespace agent_core::tsdb {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "agent_core::tsdb";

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
int open_store_file(const fs::path& path, int flags, mode_t mode = 0) {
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

// The whole content of a file of at most `cap` bytes; nothing, after reading no more than a
// piece past the cap, for a larger one (also one that grows past it while read).
Result<std::optional<std::string>> read_capped_file(const fs::path& path, size_t cap) {
  UniqueFd fd(open_store_file(path, O_RDONLY));
  if (!fd.valid()) return os_error(errno);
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

// A block's index, or nothing when its file is over kMaxIndexBytes.
Result<std::optional<BlockMeta>> read_capped_index(const fs::path& path) {
  auto text = read_capped_file(path, kMaxIndexBytes);
  if (!text.ok()) return std::move(text).error().context("reading index " + shown(path));
  if (!*text) return std::optional<BlockMeta>();
  auto meta = read_block_meta(**text);
  if (!meta.ok()) return std::move(meta).error();
  return std::optional<BlockMeta>(std::move(*meta));
}

void count_into(BlockMeta& meta, const std::string& metric, uint64_t hash) {
  meta.samples += 1;
  meta.metric_counts[metric] += 1;
  meta.label_hash_counts[hash] += 1;
}

bool before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// What the scan of a block's file found besides the counts.
struct StoredLines {
  uint64_t size = 0;        // the length read, a regular file's length when the scan began
  uint64_t tail_start = 0;  // where the text after the last "\n" begins (== size: none)
  bool tail_is_sample = false;
};

// Counts the lines of a block's file that read as samples into `meta`, the last line without
// its "\n" included when it reads as one.
Result<StoredLines> scan_stored_lines(int fd, BlockMeta& meta) {
  struct stat st {};
  StoredLines found;
  // Only what a regular file holds now: a device or a pipe in its place may never end.
  if (::fstat(fd, &st) != 0) return os_error(errno);
  const uint64_t size = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
  std::string piece(ExportStream::kChunkBytes, '\0');
  PieceLineSplitter lines;
  Sample sample;
  auto count_line = [&](std::string_view line) {
    if (!read_stored_line(line, sample)) return false;
    count_into(meta, sample.metric, labels_hash(sample.labels));
    return true;
  };
  uint64_t offset = 0;
  while (offset < size) {
    size_t got = 0;
    const size_t want = size_t(std::min<uint64_t>(piece.size(), size - offset));
    if (!pread_full(fd, piece.data(), want, offset, got)) return os_error(errno);
    if (got == 0) break;
    const std::string_view data(piece.data(), got);
    if (const size_t nl = data.rfind('\n'); nl != std::string_view::npos)
      found.tail_start = offset + nl + 1;
    offset += got;
    lines.feed(data);
    while (auto line = lines.next_line()) count_line(*line);
  }
  found.size = offset;
  if (auto rest = lines.take_rest(); rest && found.tail_start < found.size)
    found.tail_is_sample = count_line(*rest);
  return found;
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

}  // namespace

// ---------------------------------------------------------------------------------------------
// FifoMutex

void FifoMutex::lock() {
  std::unique_lock<std::mutex> l(m_);
  uint64_t ticket = next_ticket_++;
  cv_.wait(l, [&] { return serving_ == ticket; });
}

void FifoMutex::unlock() {
  {
    std::lock_guard<std::mutex> l(m_);
    ++serving_;
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// BlockWriter

Result<BlockWriter> BlockWriter::create(const fs::path& root, int64_t start_ms, int64_t end_ms) {
  BlockWriter w;
  w.dir_ = root / block_dir_name(start_ms, end_ms);
  if (auto r = create_block_dir(w.dir_); !r.ok()) {
    return std::move(r).error().context("creating block dir " + shown(w.dir_));
  }
  w.samples_path_ = w.dir_ / "samples.jsonl";
  w.fd_.reset(open_samples_for_append(w.samples_path_));
  if (!w.fd_.valid())
    return os_error(errno).context("opening samples file " + shown(w.samples_path_));
  w.buf_.reserve(kWriteBufferBytes);
  w.meta_.start_ms = start_ms;
  w.meta_.end_ms = end_ms;
  w.last_flush_ms_ = start_ms;
  if (auto r = w.count_stored_lines(); !r.ok()) return std::move(r).error();
  return w;
}

// A reopened block (a restart within its two hours, or the clock stepping back) already holds
// lines; counting them keeps every index written from now on true to the whole file, so an
// export filtered by the index never skips a block that holds a matching line.
Result<void> BlockWriter::count_stored_lines() {
  UniqueFd fd(open_store_file(samples_path_, O_RDONLY));
  if (!fd.valid()) return os_error(errno).context("reading samples file " + shown(samples_path_));
  auto found = scan_stored_lines(fd.get(), meta_);
  if (!found.ok())
    return std::move(found).error().context("reading samples file " + shown(samples_path_));
  if (found->tail_start == found->size) return Ok();
  // A last line without its "\n" (a stop in the middle of a write): one that reads as a sample
  // is ended so that it does not swallow the next one; anything else never was a sample and is
  // cut off.
  if (found->tail_is_sample) {
    buf_.push_back('\n');
  } else if (::ftruncate(fd_.get(), off_t(found->tail_start)) != 0) {
    cut_to_ = found->tail_start;  // the first write tries again before it appends
  }
  return Ok();
}

BlockWriter::BlockWriter(BlockWriter&&) noexcept = default;
BlockWriter& BlockWriter::operator=(BlockWriter&&) noexcept = default;
BlockWriter::~BlockWriter() = default;

// One write to the file. When it fails part way the file is cut back to its length before it,
// so the file never ends in a piece of a line; the caller keeps what it wanted written.
Result<void> BlockWriter::write_file(std::string_view data) {
  index_stale_ = true;
  if (cut_to_) {
    if (::ftruncate(fd_.get(), off_t(*cut_to_)) != 0) return os_error(errno);
    cut_to_.reset();
  }
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return os_error(errno);
  size_t written = 0;
  auto r = write_all_fd(fd_.get(), data, written);
  if (!r.ok() && written > 0 && ::ftruncate(fd_.get(), st.st_size) != 0)
    cut_to_ = uint64_t(st.st_size);
  return r;
}

Result<void> BlockWriter::empty_buffer() {
  if (buf_.empty()) return Ok();
  // The buffer holds whole lines; on failure all of it stays for the next try.
  if (auto r = write_file(buf_); !r.ok())
    return std::move(r).context("writing samples file " + shown(samples_path_));
  buf_.clear();
  in_buffer_.clear();
  return Ok();
}

Result<void> BlockWriter::write_buffered(std::string_view data, bool& buffered) {
  buffered = false;
  if (buf_.size() + data.size() > kWriteBufferBytes) {
    if (auto r = empty_buffer(); !r.ok()) return r;
  }
  if (data.size() >= kWriteBufferBytes) {
    if (auto r = write_file(data); !r.ok())
      return std::move(r).context("writing samples file " + shown(samples_path_));
    return Ok();
  }
  buf_.append(data);
  buffered = true;
  return Ok();
}

void BlockWriter::count(const std::string& metric, uint64_t hash) {
  count_into(meta_, metric, hash);
  index_stale_ = true;
}

Result<void> BlockWriter::write_line(const Sample& sample, std::string_view line) {
  // The line and its "\n" go together, so that every write to the file ends a line.
  bool buffered = false;
  if (auto r = write_buffered(line, buffered); !r.ok()) {
    return std::move(r).context("writing sample");
  }

  uint64_t hash = labels_hash(sample.labels);
  count(sample.metric, hash);
  if (buffered) in_buffer_.emplace_back(sample.metric, hash);

  int64_t since = 0;
  if (__builtin_sub_overflow(sample.ts_ms, last_flush_ms_, &since)) {
    since = sample.ts_ms > last_flush_ms_ ? std::numeric_limits<int64_t>::max()
                                          : std::numeric_limits<int64_t>::min();
  }
  if (since >= kFlushEveryMs) {
    if (auto r = flush(); !r.ok()) return r;
    last_flush_ms_ = sample.ts_ms;
  }
  return Ok();
}

Result<void> BlockWriter::flush() {
  return empty_buffer();
}

Result<void> BlockWriter::persist_index_files() {
  if (auto r = write_index_files(dir_, meta_, fd_.get()); !r.ok()) return r;
  index_stale_ = false;
  return Ok();
}

Result<void> BlockWriter::finish() {
  if (auto r = revive_if_unlinked(); !r.ok()) return r;
  if (auto r = flush(); !r.ok()) return r;
  return persist_index_files();
}

bool BlockWriter::file_is_gone() const {
  struct stat st {};
  return ::fstat(fd_.get(), &st) == 0 && st.st_nlink == 0;
}

Result<void> BlockWriter::revive_if_unlinked() {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0 || st.st_nlink == 1) return Ok();
  if (st.st_nlink > 1) {
    // Linked to meanwhile (a backup tool): the store writes on in a copy of its own.
    UniqueFd fd(unshare_samples_file(samples_path_));
    if (!fd.valid()) return os_error(errno).context("opening samples file " + shown(samples_path_));
    fd_ = std::move(fd);
    return Ok();
  }
  // The file is gone (pruned or removed by hand): writing on would lose every line.
  if (auto r = create_block_dir(dir_); !r.ok()) {
    return std::move(r).error().context("creating block dir " + shown(dir_));
  }
  UniqueFd fd(open_samples_for_append(samples_path_));
  if (!fd.valid()) return os_error(errno).context("opening samples file " + shown(samples_path_));
  fd_ = std::move(fd);
  cut_to_.reset();
  index_stale_ = true;
  // The new file will hold exactly the buffered lines, so the counts start from those.
  meta_.samples = 0;
  meta_.metric_counts.clear();
  meta_.label_hash_counts.clear();
  for (const auto& [metric, hash] : in_buffer_) count(metric, hash);
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// LocalTsdb: writing

Result<std::shared_ptr<LocalTsdb>> LocalTsdb::create(fs::path root, uint64_t retention_hours,
                                                     uint64_t max_disk_mb) {
  if (auto r = create_dir_all(root); !r.ok()) {
    return std::move(r).error().context("creating TSDB path " + shown(root));
  }
  // Two processes appending to one block would each write an index of its own lines alone.
  // The directory's own lock holds while the lock file is removed or replaced; the file's is
  // the one an agent of an earlier release takes.
  UniqueFd dir_lock;
  UniqueFd lock;
  if (auto r = lock_root(root, dir_lock, lock); !r.ok()) return std::move(r).error();
  return std::shared_ptr<LocalTsdb>(new LocalTsdb(std::move(root), retention_hours, max_disk_mb,
                                                  std::move(dir_lock), std::move(lock)));
}

Result<void> LocalTsdb::lock_root(const fs::path& root, UniqueFd& dir_lock, UniqueFd& lock) {
  const std::string locking = "locking TSDB path " + shown(root);
  auto take = [&](UniqueFd& fd) -> Result<void> {
    if (!fd.valid()) return os_error(errno).context(locking);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return Ok();
    if (errno == EWOULDBLOCK) return Error("in use by another process").context(locking);
    return os_error(errno).context(locking);
  };
  UniqueFd dir_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (auto r = take(dir_fd); !r.ok()) return r;
  UniqueFd file_fd(open_store_file(root / kLockFile, O_RDWR | O_CREAT, 0666));
  if (auto r = take(file_fd); !r.ok()) return r;
  dir_lock = std::move(dir_fd);
  lock = std::move(file_fd);
  return Ok();
}

// The locked directory may have been removed or renamed away since, its path now naming another
// directory or none: the store's files are reached by path, so the lock is taken again on what
// the path names now (made anew when missing), and nothing is written beside another agent that
// locked the new directory meanwhile.
Result<void> LocalTsdb::relock_if_replaced() {
  struct stat locked {};
  struct stat named {};
  if (::fstat(dir_lock_.get(), &locked) == 0 && ::stat(root_.c_str(), &named) == 0 &&
      locked.st_dev == named.st_dev && locked.st_ino == named.st_ino)
    return Ok();
  if (auto r = create_dir_all(root_); !r.ok()) {
    return std::move(r).error().context("creating TSDB path " + shown(root_));
  }
  if (auto r = lock_root(root_, dir_lock_, lock_); !r.ok()) return r;
  // An open block whose file still has a name lies in the directory moved away: its lines end
  // there, and the next write opens the block anew. One whose file is gone is revived as usual.
  if (writer_ && !writer_->file_is_gone()) {
    (void)writer_->flush();
    writer_.reset();
  }
  return Ok();
}

Result<void> LocalTsdb::ensure_block_for_ts(int64_t t) {
  const int64_t start = block_start_for(t);
  const int64_t end = block_end_for(start);
  if (writer_ && writer_->meta().start_ms <= t && t < writer_->meta().end_ms) return Ok();
  if (writer_) {
    BlockWriter old = std::move(*writer_);
    writer_.reset();
    if (auto r = old.finish(); !r.ok()) return r;
  }
  auto w = BlockWriter::create(root_, start, end);
  if (!w.ok()) return std::move(w).error();
  writer_.emplace(std::move(*w));
  return Ok();
}

Result<void> LocalTsdb::write_samples(const std::vector<Sample>& samples) {
  if (samples.empty()) return Ok();
  if (write_hook_) write_hook_(samples);
  std::lock_guard<FifoMutex> lock(writer_lock_);
  Result<void> written = write_locked(samples);
  // After the shutdown flush nobody will finish the block: a late batch is finished with it.
  if (closed_ && writer_) {
    Result<void> finished = take_and_finish();
    if (written.ok()) written = std::move(finished);
  }
  return written;
}

Result<void> LocalTsdb::write_locked(const std::vector<Sample>& samples) {
  if (auto r = relock_if_replaced(); !r.ok()) return r;
  // Once per batch: a removed file is recreated before anything is written into it. When that
  // fails the writer stays, with its buffer, for the next batch to try again.
  if (writer_) {
    if (auto r = writer_->revive_if_unlinked(); !r.ok()) return r;
  }
  for (const Sample& s : samples) {
    line_.clear();
    append_sample_json(line_, s);
    // Every reader skips such a line: written, it would be counted in the index and never
    // exported. It opens no block either.
    if (line_.size() > kMaxStoredLineBytes) {
      refuse_over_cap(s, line_.size());
      continue;
    }
    line_.push_back('\n');
    if (auto r = ensure_block_for_ts(s.ts_ms); !r.ok()) return r;
    if (auto r = writer_->write_line(s, line_); !r.ok()) return r;
  }
  return Ok();
}

void LocalTsdb::refuse_over_cap(const Sample& sample, size_t line_bytes) {
  uint64_t missed = 0;
  if (!line_warning_.due(steady_now_(), &missed)) return;
  // The name itself may be what makes the line long.
  constexpr size_t kShownName = 200;
  std::string text = "local TSDB refused a sample of " +
                     format::escape_for_log(std::string_view(sample.metric).substr(0, kShownName));
  if (sample.metric.size() > kShownName) text += "...";
  text += ": its stored line of ";
  format::append_u64(text, line_bytes);
  text += " bytes is over the 1 MiB line cap";
  if (missed > 0) {
    text += " (";
    format::append_u64(text, missed);
    text += " more refused since the last such warning)";
  }
  logging::warn(kTarget, text);
}

Result<void> LocalTsdb::take_and_finish() {
  // Not into a directory another agent locked meanwhile (the buffered lines are lost then).
  Result<void> relocked = relock_if_replaced();
  if (!writer_) return relocked;
  BlockWriter w = std::move(*writer_);
  writer_.reset();
  if (!relocked.ok()) return relocked;
  return w.finish();
}

Result<void> LocalTsdb::flush_current() {
  std::lock_guard<FifoMutex> lock(writer_lock_);
  closed_ = true;
  if (!writer_) return Ok();
  return take_and_finish();
}

Result<void> LocalTsdb::snapshot_current() {
  std::lock_guard<FifoMutex> lock(writer_lock_);
  if (!writer_) return Ok();
  if (auto r = relock_if_replaced(); !r.ok()) return r;
  if (auto r = writer_->revive_if_unlinked(); !r.ok()) return r;
  if (auto r = writer_->flush(); !r.ok()) return r;
  // Every export asks for a snapshot; the files are rewritten only when they would differ.
  if (!writer_->index_stale()) return Ok();
  return writer_->persist_index_files();
}

std::optional<BlockMeta> LocalTsdb::open_block_meta() {
  std::lock_guard<FifoMutex> lock(writer_lock_);
  if (!writer_) return std::nullopt;
  return writer_->meta();
}

// ---------------------------------------------------------------------------------------------
// Listing and pruning

uint64_t dir_size_bytes(const fs::path& dir) {
  uint64_t total = 0;
  std::vector<fs::path> stack{dir};
  std::set<std::pair<dev_t, ino_t>> seen_dirs;
  while (!stack.empty()) {
    fs::path p = std::move(stack.back());
    stack.pop_back();
    struct stat st {};
    // A link is counted as itself: what it points to may lie outside the store, or be huge.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Bind mounts may still lead back up the tree; each directory is walked once.
      if (!seen_dirs.emplace(st.st_dev, st.st_ino).second) continue;
      DIR* d = ::opendir(p.c_str());
      if (d == nullptr) continue;
      while (struct dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        stack.push_back(p / std::string(name));
      }
      ::closedir(d);
    } else if (S_ISREG(st.st_mode)) {
      // What the file takes on disk when that is less than its length: a sparse file (a hole
      // made by truncate or a seek) would otherwise push every older block out of the budget.
      const uint64_t allocated = saturating_mul(uint64_t(st.st_blocks), uint64_t(512));
      total = saturating_add(total, std::min(uint64_t(st.st_size), allocated));
    } else if (S_ISLNK(st.st_mode)) {
      total = saturating_add(total, uint64_t(st.st_size));
    }
  }
  return total;
}

Result<BlockMeta> read_block_index(const fs::path& dir) {
  const fs::path path = dir / "index.json";
  auto index = read_capped_index(path);
  if (!index.ok()) return std::move(index).error();
  if (!*index) return Error("over the 1 MiB cap").context("reading index " + shown(path));
  return std::move(**index);
}

bool index_covers_file(const fs::path& dir) {
  struct stat samples {};
  if (::lstat((dir / "samples.jsonl").c_str(), &samples) != 0) return errno == ENOENT;
  struct stat index {};
  if (::lstat((dir / "index.json").c_str(), &index) != 0) return false;
  // A file's change time follows every write and rename of it and cannot be set by hand: an
  // index whose modification time is later was dated forward by hand, and would otherwise
  // cover every line appended until then; a samples file changed after the index (lines
  // appended, then the file dated back by hand) is not covered whatever its modification time.
  return S_ISREG(samples.st_mode) && S_ISREG(index.st_mode) &&
         before(samples.st_mtim, index.st_mtim) && !before(index.st_ctim, index.st_mtim) &&
         !before(index.st_ctim, samples.st_ctim);
}

Result<std::vector<BlockInfo>> LocalTsdb::list_blocks() const {
  DIR* d = ::opendir(root_.c_str());
  if (d == nullptr) return os_error(errno).context("reading " + shown(root_));
  std::vector<BlockInfo> out;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return os_error(err);
      break;
    }
    std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    bool is_dir = false;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        ::closedir(d);
        return os_error(err);
      }
      is_dir = S_ISDIR(st.st_mode);
    } else {
      is_dir = e->d_type == DT_DIR;
    }
    if (!is_dir) continue;
    auto range = parse_block_dir_name(format::sanitize_utf8(raw));
    if (!range) continue;
    BlockInfo info;
    info.path = root_ / std::string(raw);
    info.start_ms = range->first;
    info.end_ms = range->second;
    info.size_bytes = dir_size_bytes(info.path);
    // Checked before the read: an index rewritten meanwhile only covers more.
    if (index_covers_file(info.path)) {
      const fs::path index_path = info.path / "index.json";
      auto index = read_capped_index(index_path);
      if (index.ok() && *index) {
        info.index = std::move(**index);
      } else if (index.ok() && index_warning_.due(steady_now_())) {
        logging::warn(kTarget, "block index " + shown(index_path) +
                                   " is over the 1 MiB cap and is not read: its block is read "
                                   "line by line");
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

size_t LocalTsdb::rebuild_stale_indexes() const {
  auto blocks = list_blocks();
  if (!blocks.ok()) return 0;
  size_t rebuilt = 0;
  for (const BlockInfo& b : *blocks) {
    if (b.index) continue;  // listed only because it covers the file
    const fs::path samples = b.path / "samples.jsonl";
    UniqueFd fd(open_store_file(samples, O_RDONLY));
    if (!fd.valid() && errno == ENOENT) continue;  // nothing to index
    BlockMeta meta;
    meta.start_ms = b.start_ms;
    meta.end_ms = b.end_ms;
    Result<void> done = Ok();
    if (!fd.valid()) {
      done = os_error(errno).context("reading samples file " + shown(samples));
    } else if (auto found = scan_stored_lines(fd.get(), meta); !found.ok()) {
      done = std::move(found).error().context("reading samples file " + shown(samples));
    } else {
      done = write_index_files(b.path, meta, fd.get());
    }
    if (!done.ok()) {
      logging::warn(kTarget, "rebuilding the index of block " + shown(b.path) +
                                 " failed: " + done.error().render());
      continue;
    }
    ++rebuilt;
  }
  return rebuilt;
}

Result<void> LocalTsdb::prune(int64_t now_ms) {
  {
    // A directory moved away may now be another agent's at this path; a missing one is left
    // for the next write to make.
    std::lock_guard<FifoMutex> lock(writer_lock_);
    struct stat named {};
    if (::stat(root_.c_str(), &named) != 0)
      return os_error(errno).context("reading " + shown(root_));
    if (auto r = relock_if_replaced(); !r.ok()) return r;
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Settings too large for the arithmetic saturate: "keep everything", never a wrapped cutoff.
  int64_t retention_ms =
      retention_hours_ > uint64_t(kMax / 3'600'000) ? kMax : int64_t(retention_hours_) * 3'600'000;
  int64_t cutoff = 0;
  if (__builtin_sub_overflow(now_ms, retention_ms, &cutoff)) cutoff = kMin;
  uint64_t budget_bytes =
      max_disk_mb_ > (uint64_t(kMax) >> 20) ? uint64_t(kMax) : max_disk_mb_ << 20;

  auto first = list_blocks();
  if (!first.ok()) return std::move(first).error();
  for (const BlockInfo& b : *first) {
    if (b.end_ms < cutoff) {
      logging::debug(kTarget, "pruning expired block " + b.path.string());
      std::error_code ec;
      fs::remove_all(b.path, ec);
    }
  }

  auto second = list_blocks();
  if (!second.ok()) return std::move(second).error();
  uint64_t total = 0;
  for (const BlockInfo& b : *second) total = saturating_add(total, b.size_bytes);
  if (total <= budget_bytes) return Ok();

  std::vector<BlockInfo> blocks = std::move(*second);
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](const BlockInfo& a, const BlockInfo& b) { return a.start_ms < b.start_ms; });
  for (const BlockInfo& b : blocks) {
    if (total <= budget_bytes) break;
    logging::debug(kTarget, "pruning block " + b.path.string() + " to enforce disk budget");
    std::error_code ec;
    fs::remove_all(b.path, ec);
    if (!ec) total -= std::min(total, b.size_bytes);
  }
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// Export

Result<ExportStream> LocalTsdb::start_export(std::optional<int64_t> from, std::optional<int64_t> to,
                                             std::optional<std::vector<std::string>> patterns) {
  (void)snapshot_current();  // an export reads what is on disk even when the flush fails
  auto listed = list_blocks();
  if (!listed.ok()) return std::move(listed).error();
  ExportStream stream(std::move(*listed), from, to, std::move(patterns));
  if (auto r = stream.start(); !r.ok()) return std::move(r).error();
  return stream;
}

ExportStream::ExportStream(std::vector<BlockInfo> blocks, std::optional<int64_t> from,
                           std::optional<int64_t> to,
                           std::optional<std::vector<std::string>> patterns)
    : from_(from), to_(to) {
  if (patterns) matcher_.emplace(*patterns);
  for (BlockInfo& b : blocks) {
    if (from_ && b.end_ms < *from_) continue;
    if (to_ && b.start_ms > *to_) continue;
    if (matcher_ && b.index && !matcher_->matches_any(b.index->metric_counts)) continue;
    blocks_.push_back(std::move(b));
  }
}

ExportStream::ExportStream(ExportStream&&) noexcept = default;
ExportStream& ExportStream::operator=(ExportStream&&) noexcept = default;
ExportStream::~ExportStream() = default;

void ExportStream::close_block() {
  fd_.reset();
  lines_.reset();
}

void PieceLineSplitter::feed(std::string_view data) {
  data_ = data;
  pos_ = 0;
}

std::optional<std::string_view> PieceLineSplitter::next_line() {
  while (pos_ < data_.size()) {
    const size_t nl = data_.find('\n', pos_);
    if (nl == std::string_view::npos) {
      const std::string_view part = data_.substr(pos_);
      pos_ = data_.size();
      if (dropping_) return std::nullopt;
      if (carry_.size() + part.size() > kMaxStoredLineBytes) {
        dropping_ = true;
        carry_.clear();
      } else {
        carry_.append(part);
      }
      return std::nullopt;
    }
    const std::string_view piece = data_.substr(pos_, nl - pos_);
    pos_ = nl + 1;
    if (dropping_) {
      dropping_ = false;
      continue;
    }
    if (carry_.size() + piece.size() > kMaxStoredLineBytes) {
      carry_.clear();
      continue;
    }
    if (carry_.empty()) return piece;
    joined_.swap(carry_);
    carry_.clear();
    joined_.append(piece);
    return std::string_view(joined_);
  }
  return std::nullopt;
}

std::optional<std::string_view> PieceLineSplitter::take_rest() {
  if (dropping_) {
    dropping_ = false;
    return std::nullopt;
  }
  if (carry_.empty()) return std::nullopt;
  joined_.swap(carry_);
  carry_.clear();
  return std::string_view(joined_);
}

void PieceLineSplitter::reset() {
  data_ = {};
  pos_ = 0;
  carry_.clear();
  dropping_ = false;
}

bool read_stored_line(std::string_view line, Sample& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) return false;
  // The reader checks the bytes of every string, so a line that is not UTF-8 fails here.
  return read_sample_into(line, out).ok();
}

namespace {

// Why a block's file that could not be looked at or opened can never be read, so that the block
// holds no sample the store wrote; nothing for a cause that may pass (no descriptor or memory
// left, an I/O error), which fails the export instead of passing for an empty block.
const char* never_readable(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      // Removed by the pruner since the listing (or a directory in the block's name without
      // its file, or replaced by a file).
      return "gone";
    case ELOOP:
      // The store never writes through a link: the listing leaves out linked block directories
      // alike.
      return "a symbolic link";
    case EACCES:
    case EPERM:
      return "permission denied";
    case ENXIO:   // a socket, or a device without its driver
    case EISDIR:  // the store's open refuses anything but a regular file so
    case EINVAL:
      return "not a regular file";
    default:
      return nullptr;
  }
}

const char* never_readable(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return nullptr;
  return S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file";
}

}  // namespace

// Opens the next selected block's file; false when none is left.
Result<bool> ExportStream::open_next_block() {
  read_buf_.resize(kChunkBytes);
  while (next_block_ < blocks_.size()) {
    const fs::path path = blocks_[next_block_++].path / "samples.jsonl";
    auto failed = [&](Error cause) {
      return std::move(cause).context("reading samples file " + shown(path));
    };
    auto skip = [&](const char* why) {
      logging::warn(kTarget, "export skips " + shown(path) + ": " + why);
    };
    // Looked at before it is opened: opening a device may act on it, and a pipe or a socket
    // would never give a stored line.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (const char* why = never_readable(errno)) {
        skip(why);
        continue;
      }
      return failed(os_error(errno));
    }
    if (const char* why = never_readable(st)) {
      skip(why);
      continue;
    }
    // Replaced since it was looked at: the store's own open blocks on no FIFO, follows no link
    // and takes nothing but a regular file.
    UniqueFd fd(open_store_file(path, O_RDONLY));
    if (!fd.valid()) {
      if (const char* why = never_readable(errno)) {
        skip(why);
        continue;
      }
      return failed(os_error(errno));
    }
    if (::fstat(fd.get(), &st) != 0) return failed(os_error(errno));
    fd_ = std::move(fd);
    samples_path_ = path;
    // Lines appended after this moment are not part of this export.
    length_ = uint64_t(st.st_size);
    offset_ = 0;
    lines_.reset();
    return true;
  }
  return false;
}

// Reads at most `budget` more bytes of the open file and turns its lines into export lines
// until `out` is full; returns the bytes it read.
Result<size_t> ExportStream::read_step(size_t budget, std::string& out) {
  size_t got = 0;
  std::optional<std::string_view> line = lines_.next_line();
  if (!line) {
    if (offset_ >= length_) {
      if (auto rest = lines_.take_rest()) emit_line(*rest, out);
      close_block();
      return size_t(0);
    }
    size_t want = size_t(std::min<uint64_t>(budget, length_ - offset_));
    if (!pread_full(fd_.get(), read_buf_.data(), want, offset_, got))
      return os_error(errno).context("reading samples file " + shown(samples_path_));
    if (got == 0) {
      // Shrunk since it was opened: what was read stands, the rest is left out.
      length_ = offset_;
      return size_t(0);
    }
    offset_ += got;
    lines_.feed(std::string_view(read_buf_.data(), got));
    line = lines_.next_line();
  }
  while (line) {
    emit_line(*line, out);
    if (out.size() >= kChunkBytes) break;  // the rest of this read waits for the next piece
    line = lines_.next_line();
  }
  return got;
}

void ExportStream::emit_line(std::string_view line, std::string& out) {
  if (!read_stored_line(line, scratch_)) return;
  if (from_ && scratch_.ts_ms < *from_) return;
  if (to_ && scratch_.ts_ms > *to_) return;
  if (matcher_ && !matcher_->matches(scratch_.metric)) return;
  if (any_line_) out.push_back('\n');
  any_line_ = true;
  append_export_line(out, scratch_);
}

// The lines taken before a failure still go out; the failure comes with the next piece.
Result<std::optional<std::string>> ExportStream::fail(Error error, std::string out) {
  close_block();
  failure_ = std::move(error);
  if (out.empty()) return *failure_;
  return std::optional<std::string>(std::move(out));
}

Result<std::optional<std::string>> ExportStream::produce_chunk() {
  if (failure_) return *failure_;
  std::string out;
  size_t input = 0;
  while (out.size() < kChunkBytes && input < kChunkBytes) {
    if (!fd_.valid()) {
      Result<bool> opened = open_next_block();
      if (opened.ok() && !*opened) {
        bytes_read_ += input;
        if (out.empty()) return std::optional<std::string>();
        return std::optional<std::string>(std::move(out));
      }
      if (!opened.ok()) return fail(std::move(opened).error(), std::move(out));
    }
    Result<size_t> step = read_step(kChunkBytes - input, out);
    if (!step.ok()) return fail(std::move(step).error(), std::move(out));
    input += *step;
  }
  bytes_read_ += input;
  return std::optional<std::string>(std::move(out));
}

Result<void> ExportStream::start() {
  auto first = produce_chunk();
  if (!first.ok()) return std::move(first).error();
  first_ = std::move(*first);
  return Ok();
}

Result<std::optional<std::string>> ExportStream::next_chunk() {
  if (first_) {
    std::optional<std::string> piece = std::move(*first_);
    first_.reset();
    return piece;
  }
  return produce_chunk();
}

Result<std::string> ExportStream::read_all() {
  std::string all;
  for (;;) {
    auto chunk = next_chunk();
    if (!chunk.ok()) return std::move(chunk).error();
    if (!*chunk) return all;
    all.append(**chunk);
  }
}

}  // namespace agent_core::tsdb
