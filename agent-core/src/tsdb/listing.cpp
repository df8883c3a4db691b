// LocalTsdb's listing and pruning, and the rebuild of stale indexes at start.
#include "tsdb/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>
#include <system_error>

#include "format.hpp"
#include "logging.hpp"
#include "saturating.hpp"
#include "tsdb/block_writer.hpp"
#include "tsdb/store.hpp"
#include "tsdb/store_files.hpp"
#include "unique_fd.hpp"

namespace agent_core::tsdb {

namespace fs = std::filesystem;

namespace {

// A block's index, or nothing when its file is over kMaxIndexBytes.
Result<std::optional<BlockMeta>> read_capped_index(const fs::path& path) {
  auto text = read_capped_file(path, kMaxIndexBytes);
  if (!text.ok()) return std::move(text).error().context("reading index " + shown(path));
  if (!*text) return std::optional<BlockMeta>();
  auto meta = read_block_meta(**text);
  if (!meta.ok()) return std::move(meta).error();
  return std::optional<BlockMeta>(std::move(*meta));
}

}  // namespace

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
}  // namespace agent_core::tsdb
