#include "tsdb/block_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "sys/whole_file.hpp"
#include "tsdb/export_stream.hpp"
#include "tsdb/line_splitter.hpp"
#include "tsdb/store_files.hpp"

namespace agent_core::tsdb {

namespace fs = std::filesystem;

namespace {

void count_into(BlockMeta& meta, const std::string& metric, uint64_t hash) {
  meta.samples += 1;
  meta.metric_counts[metric] += 1;
  meta.label_hash_counts[hash] += 1;
}

}  // namespace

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
    if (const uint64_t data = next_data_at(fd, offset, size); data > offset) {
      lines.skip_hole();
      offset = data;
      continue;
    }
    size_t got = 0;
    const size_t want = size_t(std::min<uint64_t>(piece.size(), size - offset));
    if (!pread_full(fd, piece.data(), want, offset, got)) return os_error(errno);
    if (got == 0) break;
    const std::string_view data(piece.data(), got);
    // The library's search, not a loop over the bytes: every piece of a huge line is searched
    // whole, and the start and the writer's first write both scan the block.
    if (const void* nl = ::memrchr(data.data(), '\n', data.size()))
      found.tail_start = offset + uint64_t(static_cast<const char*>(nl) - data.data()) + 1;
    offset += got;
    found.bytes_read += got;
    lines.feed(data);
    while (auto line = lines.next_line()) count_line(*line);
  }
  found.size = offset;
  if (auto rest = lines.take_rest(); rest && found.tail_start < found.size)
    found.tail_is_sample = count_line(*rest);
  return found;
}

Result<BlockWriter> BlockWriter::create(std::shared_ptr<const StoreRoot> root, int64_t start_ms,
                                        int64_t end_ms) {
  BlockWriter w;
  w.name_ = block_dir_name(start_ms, end_ms);
  w.dir_ = root->path / w.name_;
  w.samples_path_ = w.dir_ / kSamplesFile;
  w.root_ = std::move(root);
  if (auto r = w.open_block_dir(true); !r.ok()) return std::move(r).error();
  w.fd_.reset(open_samples_for_append(w.dir_fd_.get()));
  if (!w.fd_.valid())
    return os_error(errno).context("opening samples file " + shown(w.samples_path_));
  w.buf_.reserve(kWriteBufferBytes);
  w.meta_.start_ms = start_ms;
  w.meta_.end_ms = end_ms;
  w.last_flush_ms_ = start_ms;
  if (auto r = w.count_stored_lines(); !r.ok()) return std::move(r).error();
  return w;
}

// A block directory, made if missing, that is a directory itself and not a link to one: what
// the store writes stays inside its root.
Result<void> BlockWriter::open_block_dir(bool create) {
  UniqueFd fd(tsdb::open_block_dir(root_->fd.get(), name_, create));
  if (!fd.valid()) return os_error(errno).context("creating block dir " + shown(dir_));
  dir_fd_ = std::move(fd);
  return Ok();
}

// A reopened block (a restart within its two hours, or the clock stepping back) already holds
// lines; counting them keeps every index written from now on true to the whole file, so an
// export filtered by the index never skips a block that holds a matching line.
Result<void> BlockWriter::count_stored_lines() {
  UniqueFd fd(open_store_file_at(dir_fd_.get(), kSamplesFile, O_RDONLY));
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
  auto r = sys::write_all_fd(fd_.get(), data, written);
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
  if (auto r = write_index_files(dir_fd_.get(), dir_, meta_, fd_.get()); !r.ok()) return r;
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

bool BlockWriter::dir_is_moved() const {
  struct stat held {};
  if (::fstat(dir_fd_.get(), &held) != 0) return false;
  EntryStat entry;
  if (!look_at_entry(root_->fd.get(), mount_id_of(root_->fd.get()), name_.c_str(), entry))
    return errno == ENOENT;
  if (entry.foreign) return false;
  return entry.dev != held.st_dev || entry.ino != held.st_ino;
}

int BlockWriter::duplicate_file(const StoreRoot& root, const std::string& name) const {
  if (root_.get() != &root || name_ != name || file_is_gone()) return -1;
  return ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
}

void BlockWriter::move_to(std::shared_ptr<const StoreRoot> root) {
  dir_ = root->path / name_;
  samples_path_ = dir_ / kSamplesFile;
  root_ = std::move(root);
}

Result<void> BlockWriter::revive_if_unlinked() {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0 || st.st_nlink == 1) return Ok();
  if (st.st_nlink > 1) {
    // Linked to meanwhile (a backup tool): the store writes on in a copy of its own.
    UniqueFd fd(unshare_samples_file(dir_fd_.get()));
    if (!fd.valid()) return os_error(errno).context("opening samples file " + shown(samples_path_));
    fd_ = std::move(fd);
    return Ok();
  }
  // The file is gone (pruned or removed by hand): writing on would lose every line. Its block
  // directory may be gone with it, so it is opened again from the root.
  if (auto r = open_block_dir(true); !r.ok()) return r;
  UniqueFd fd(open_samples_for_append(dir_fd_.get()));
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
}  // namespace agent_core::tsdb
