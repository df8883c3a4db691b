// LocalTsdb itself: its lock on the root, the writes into the open block and the snapshot. The
// listing and pruning are in listing.cpp, the export in export_stream.cpp.
#include "tsdb/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/logging.hpp"
#include "text/format.hpp"
#include "tsdb/store_files.hpp"

namespace agent_core::tsdb {

namespace fs = std::filesystem;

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
// LocalTsdb: writing

Result<std::shared_ptr<LocalTsdb>> LocalTsdb::create(fs::path root, uint64_t retention_hours,
                                                     uint64_t max_disk_mb) {
  if (auto r = create_dir_all(root); !r.ok()) {
    return std::move(r).error().context("creating TSDB path " + shown(root));
  }
  // Two processes appending to one block would each write an index of its own lines alone.
  // The directory's own lock holds while the lock file is removed or replaced; the file's is
  // the one an agent of an earlier release takes.
  std::shared_ptr<const StoreRoot> held;
  UniqueFd lock;
  if (auto r = lock_root(root, held, lock); !r.ok()) return std::move(r).error();
  return std::shared_ptr<LocalTsdb>(new LocalTsdb(std::move(root), retention_hours, max_disk_mb,
                                                  std::move(held), std::move(lock)));
}

Result<void> LocalTsdb::lock_root(const fs::path& root, std::shared_ptr<const StoreRoot>& held,
                                  UniqueFd& lock) {
  const std::string locking = "locking TSDB path " + shown(root);
  auto take = [&](UniqueFd& fd) -> Result<void> {
    if (!fd.valid()) return os_error(errno).context(locking);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return Ok();
    if (errno == EWOULDBLOCK) return Error("in use by another process").context(locking);
    return os_error(errno).context(locking);
  };
  auto dir = std::make_shared<StoreRoot>();
  dir->fd.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  dir->path = root;
  if (auto r = take(dir->fd); !r.ok()) return r;
  UniqueFd file_fd(open_store_file_at(dir->fd.get(), kLockFile, O_RDWR | O_CREAT, 0666));
  if (auto r = take(file_fd); !r.ok()) return r;
  held = std::move(dir);
  lock = std::move(file_fd);
  return Ok();
}

// The locked directory may have been removed or renamed away since, its path now naming another
// directory or none. The store then takes the lock on what the path names now (made anew when
// missing) before it writes or prunes there, and writes nothing beside another agent that locked
// the new directory meanwhile; the one it held stays its own until then.
Result<void> LocalTsdb::relock_if_replaced() {
  struct stat locked {};
  struct stat named {};
  if (::fstat(held_root()->fd.get(), &locked) == 0 && ::stat(root_.c_str(), &named) == 0 &&
      locked.st_dev == named.st_dev && locked.st_ino == named.st_ino)
    return Ok();
  if (auto r = create_dir_all(root_); !r.ok()) {
    return std::move(r).error().context("creating TSDB path " + shown(root_));
  }
  std::shared_ptr<const StoreRoot> held;
  if (auto r = lock_root(root_, held, lock_); !r.ok()) return r;
  {
    std::lock_guard<std::mutex> lock(held_mutex_);
    held_ = held;
  }
  if (!writer_) return Ok();
  // An open block whose file still has a name lies in the directory moved away: its lines end
  // there, with its index, and the next write opens the block anew. One whose file is gone is
  // revived as usual, in the new directory.
  if (writer_->file_is_gone()) {
    writer_->move_to(std::move(held));
    return Ok();
  }
  BlockWriter old = std::move(*writer_);
  writer_.reset();
  (void)old.finish();
  return Ok();
}

// Once per batch and snapshot: a removed file is recreated before anything is written into it;
// when that fails the writer stays, with its buffer, for the next batch to try again. A block
// directory renamed away while open keeps its lines, which end there with their index, and the
// next write opens the block anew under its name: lines written on into a directory that is no
// longer a block would be neither exported nor counted in the budget.
Result<void> LocalTsdb::revive_or_leave_moved() {
  if (!writer_) return Ok();
  if (auto r = writer_->revive_if_unlinked(); !r.ok()) return r;
  if (!writer_->dir_is_moved()) return Ok();
  BlockWriter old = std::move(*writer_);
  writer_.reset();
  (void)old.finish();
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
  auto w = BlockWriter::create(held_root(), start, end);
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
  if (auto r = revive_or_leave_moved(); !r.ok()) return r;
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
                     text::escape_for_log(std::string_view(sample.metric).substr(0, kShownName));
  if (sample.metric.size() > kShownName) text += "...";
  text += ": its stored line of ";
  text::append_u64(text, line_bytes);
  text += " bytes is over the 1 MiB line cap";
  if (missed > 0) {
    text += " (";
    text::append_u64(text, missed);
    text += " more refused since the last such warning)";
  }
  logging::warn(kTarget, text);
}

// The open block's lines go to the file the writer has open, with its index, in the directory
// that holds it: that directory is the agent's own even when the root's path names another
// agent's by now, so nothing handed to the store is dropped.
Result<void> LocalTsdb::take_and_finish() {
  if (!writer_) return Ok();
  BlockWriter w = std::move(*writer_);
  writer_.reset();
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
  if (auto r = revive_or_leave_moved(); !r.ok()) return r;
  // Taking a new directory, or the block's own moving, leaves the open block behind.
  if (!writer_) return Ok();
  if (auto r = writer_->flush(); !r.ok()) return r;
  // Every export asks for a snapshot; the files are rewritten only when they would differ.
  if (!writer_->index_stale()) return Ok();
  return writer_->persist_index_files();
}

int LocalTsdb::duplicate_open_block_fd(const StoreRoot& root, const std::string& name) {
  std::lock_guard<FifoMutex> lock(writer_lock_);
  return writer_ ? writer_->duplicate_file(root, name) : -1;
}

std::optional<BlockMeta> LocalTsdb::open_block_meta() {
  std::lock_guard<FifoMutex> lock(writer_lock_);
  if (!writer_) return std::nullopt;
  return writer_->meta();
}
}  // namespace agent_core::tsdb
