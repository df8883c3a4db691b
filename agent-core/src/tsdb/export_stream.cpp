#include "tsdb/export_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/logging.hpp"
#include "tsdb/store.hpp"
#include "tsdb/store_files.hpp"

namespace agent_core::tsdb {

namespace fs = std::filesystem;

Result<ExportStream> LocalTsdb::start_export(std::optional<int64_t> from, std::optional<int64_t> to,
                                             std::optional<std::vector<std::string>> patterns) {
  (void)snapshot_current();  // an export reads what is on disk even when the flush fails
  std::shared_ptr<const StoreRoot> root = held_root();
  auto listed = list_blocks_in(*root);
  if (!listed.ok()) return std::move(listed).error();
  // The store may go before the stream does; its open block then is no more.
  auto duplicate_open = [store = weak_from_this(), root](const std::string& name) {
    auto held = store.lock();
    return held ? held->duplicate_open_block_fd(*root, name) : -1;
  };
  ExportStream stream(ExportSource{root, skip_warnings_, steady_now_, std::move(duplicate_open)},
                      std::move(*listed), from, to, std::move(patterns));
  if (auto r = stream.start(); !r.ok()) return std::move(r).error();
  return stream;
}

ExportStream::ExportStream(ExportSource source, std::vector<BlockInfo> blocks,
                           std::optional<int64_t> from, std::optional<int64_t> to,
                           std::optional<std::vector<std::string>> patterns)
    : source_(std::move(source)), from_(from), to_(to) {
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
    case EXDEV:  // the store's open refuses what lies on another mount so
      return "on another mount";
    case ENXIO:   // a socket, or a device without its driver
    case EISDIR:  // the store's open refuses anything but a regular file so
    case EINVAL:
      return "not a regular file";
    default:
      return nullptr;
  }
}

}  // namespace

void ExportStream::skip(const fs::path& path, const char* why) {
  std::string text = "export skips " + shown(path) + ": " + why;
  // Spaced like the store's other warnings: a client repeating exports adds no line per block.
  if (!source_.skip_warnings->due(text, source_.steady_now())) return;
  logging::warn(kTarget, text);
}

// Opens the next selected block's file; false when none is left.
Result<bool> ExportStream::open_next_block() {
  read_buf_.resize(kChunkBytes);
  while (next_block_ < blocks_.size()) {
    const fs::path& dir_path = blocks_[next_block_++].path;
    const fs::path path = dir_path / kSamplesFile;
    auto failed = [&](Error cause) {
      return std::move(cause).context("reading samples file " + shown(path));
    };
    // The block in the root it was listed in, not in whatever directory its path names now.
    // Its file is looked at before it is opened (opening a device may act on it, and a pipe or
    // a socket would never give a stored line), and again once open; no link is followed.
    // The open block is read through the writer's own file.
    UniqueFd fd(source_.duplicate_open_block_fd
                    ? source_.duplicate_open_block_fd(dir_path.filename())
                    : -1);
    if (!fd.valid()) {
      UniqueFd dir(open_block_dir(source_.root->fd.get(), dir_path.filename(), false));
      fd.reset(dir.valid() ? open_store_file_at(dir.get(), kSamplesFile, O_RDONLY) : -1);
    }
    if (!fd.valid()) {
      if (const char* why = never_readable(errno)) {
        skip(path, why);
        continue;
      }
      return failed(os_error(errno));
    }
    struct stat st {};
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
    if (const uint64_t data = next_data_at(fd_.get(), offset_, length_); data > offset_) {
      lines_.skip_hole();
      offset_ = data;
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
  // A line whose name shows in its bytes and matches no pattern is passed over unread: read, it
  // would give that name or be skipped as no sample, both without a trace.
  if (matcher_) {
    const std::optional<std::string_view> name = stored_metric_name(line);
    if (name && !name_matches(*name)) return;
  }
  if (!read_stored_line(line, scratch_)) return;
  if (from_ && scratch_.ts_ms < *from_) return;
  if (to_ && scratch_.ts_ms > *to_) return;
  if (matcher_ && !name_matches(scratch_.metric)) return;
  if (any_line_) out.push_back('\n');
  any_line_ = true;
  append_export_line(out, scratch_);
}

bool ExportStream::name_matches(std::string_view name) {
  if (!last_name_known_ || name != last_name_) {
    last_name_.assign(name);
    last_name_known_ = true;
    last_name_matches_ = matcher_->matches(name);
  }
  return last_name_matches_;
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
  // Room for the bound and the line that crosses it, so that a piece is not grown by copies.
  out.reserve(kChunkBytes + 4096);
  size_t input = 0;
  while (out.size() < kChunkBytes && input < kPieceReadBytes) {
    if (!fd_.valid()) {
      Result<bool> opened = open_next_block();
      if (opened.ok() && !*opened) {
        bytes_read_ += input;
        if (out.empty()) return std::optional<std::string>();
        return std::optional<std::string>(std::move(out));
      }
      if (!opened.ok()) return fail(std::move(opened).error(), std::move(out));
    }
    Result<size_t> step = read_step(std::min(kChunkBytes, kPieceReadBytes - input), out);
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
