// LocalTsdb's listing and pruning, and the rebuild of stale indexes at start. All of them reach
// the blocks through the descriptor of the root the store holds.
#include "tsdb/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "base/logging.hpp"
#include "base/saturating.hpp"
#include "base/unique_fd.hpp"
#include "sys/dir_listing.hpp"
#include "text/format.hpp"
#include "tsdb/block_writer.hpp"
#include "tsdb/store.hpp"
#include "tsdb/store_files.hpp"
#include "tsdb/tree_walk.hpp"

namespace agent_core::tsdb {

namespace fs = std::filesystem;

namespace {

// What an entry adds to its block's size. A link is counted as itself: what it points to may lie
// outside the store, or be huge. What lies on another mount holds nothing the store wrote or can
// remove, so it counts nothing, or the budget would remove other blocks for it.
uint64_t entry_bytes(const EntryStat& entry) {
  if (entry.foreign) return 0;
  if (S_ISREG(entry.mode)) {
    // What the file takes on disk when that is less than its length: a sparse file (a hole made
    // by truncate or a seek) would otherwise push every older block out of the budget.
    return std::min(entry.size, saturating_mul(entry.blocks, uint64_t(512)));
  }
  return S_ISLNK(entry.mode) ? entry.size : 0;
}

int open_dir_nofollow(const fs::path& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

uint64_t dir_size_bytes(int dir_fd, const UnseenEntry& unseen) {
  uint64_t total = 0;
  TreeVisit visit;
  visit.unseen = unseen;
  visit.entry = [&total](int, const char*, const EntryStat& entry) {
    total = saturating_add(total, entry_bytes(entry));
  };
  (void)walk_tree(dir_fd, visit);  // what could not be walked counts 0
  return total;
}

uint64_t dir_size_bytes(const fs::path& dir) {
  UniqueFd fd(open_dir_nofollow(dir));
  return fd.valid() ? dir_size_bytes(fd.get()) : 0;
}

Result<std::optional<BlockMeta>> read_capped_index(int dir_fd, const fs::path& dir) {
  const fs::path path = dir / kIndexFile;
  auto text = read_capped_file_at(dir_fd, kIndexFile, kMaxIndexBytes);
  if (!text.ok()) return std::move(text).error().context("reading index " + shown(path));
  if (!*text) return std::optional<BlockMeta>();
  auto meta = read_block_meta(**text);
  if (!meta.ok()) return std::move(meta).error();
  return std::optional<BlockMeta>(std::move(*meta));
}

Result<BlockMeta> read_block_index(const fs::path& dir) {
  const fs::path path = dir / kIndexFile;
  UniqueFd fd(open_dir_nofollow(dir));
  if (!fd.valid()) return os_error(errno).context("reading index " + shown(path));
  auto index = read_capped_index(fd.get(), dir);
  if (!index.ok()) return std::move(index).error();
  if (!*index) return Error("over the 1 MiB cap").context("reading index " + shown(path));
  return std::move(**index);
}

bool index_covers_file(int dir_fd) {
  struct stat samples {};
  if (::fstatat(dir_fd, kSamplesFile, &samples, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  struct stat index {};
  if (::fstatat(dir_fd, kIndexFile, &index, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // A file's change time follows every write and rename of it and cannot be set by hand: an
  // index whose modification time is later was dated forward by hand, and would otherwise
  // cover every line appended until then; a samples file changed after the index (lines
  // appended, then the file dated back by hand) is not covered whatever its modification time.
  return S_ISREG(samples.st_mode) && S_ISREG(index.st_mode) &&
         before(samples.st_mtim, index.st_mtim) && !before(index.st_ctim, index.st_mtim) &&
         !before(index.st_ctim, samples.st_ctim);
}

bool index_covers_file(const fs::path& dir) {
  UniqueFd fd(open_dir_nofollow(dir));
  if (!fd.valid()) return false;
  return index_covers_file(fd.get());
}

std::shared_ptr<const StoreRoot> LocalTsdb::held_root() const {
  std::lock_guard<std::mutex> lock(held_mutex_);
  return held_;
}

Result<std::vector<BlockInfo>> LocalTsdb::list_blocks() const {
  return list_blocks_in(*held_root());
}

Result<std::vector<BlockInfo>> LocalTsdb::list_blocks_in(const StoreRoot& root) const {
  auto failed = [&](int err) { return os_error(err).context("reading " + shown(root.path)); };
  // A removed directory reads as empty: its blocks are gone, which no empty listing tells.
  struct stat st {};
  if (::fstat(root.fd.get(), &st) != 0) return failed(errno);
  if (st.st_nlink == 0) return failed(ENOENT);
  // A listing of its own: listings at once would otherwise share one position.
  sys::UniqueDir d = sys::open_listing(root.fd.get());
  if (!d) return failed(errno);
  std::vector<BlockInfo> out;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return os_error(errno);
      break;
    }
    std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    bool is_dir = false;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return os_error(errno);
      is_dir = S_ISDIR(st.st_mode);
    } else {
      is_dir = e->d_type == DT_DIR;
    }
    if (!is_dir) continue;
    auto range = parse_block_dir_name(text::sanitize_utf8(raw));
    if (!range) continue;
    BlockInfo info;
    info.path = root.path / std::string(raw);
    info.start_ms = range->first;
    info.end_ms = range->second;
    UniqueFd block(open_block_dir(root.fd.get(), std::string(raw), false));
    if (!block.valid()) {
      // Gone or replaced by a link since it was listed: no block. One the agent may not read,
      // or a directory from elsewhere mounted in its place (which counts nothing and has no
      // index of the store's), is listed for the export to name it.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
      if (errno != EACCES && errno != EPERM && errno != EXDEV) return failed(errno);
      out.push_back(std::move(info));
      continue;
    }
    info.size_bytes = dir_size_bytes(block.get(), unseen_in(info.path));
    // Checked before the read: an index rewritten meanwhile only covers more.
    if (index_covers_file(block.get())) {
      auto index = read_capped_index(block.get(), info.path);
      if (index.ok() && *index) {
        info.index = std::move(**index);
      } else if (index.ok() && index_warning_.due(steady_now_())) {
        logging::warn(kTarget, "block index " + shown(info.path / kIndexFile) +
                                   " is over the 1 MiB cap and is not read: its block is read "
                                   "line by line");
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

size_t LocalTsdb::rebuild_stale_indexes() const {
  const std::shared_ptr<const StoreRoot> root = held_root();
  auto blocks = list_blocks_in(*root);
  if (!blocks.ok()) return 0;
  size_t rebuilt = 0;
  for (const BlockInfo& b : *blocks) {
    if (b.index) continue;  // listed only because it covers the file
    const fs::path samples = b.path / kSamplesFile;
    // The index files would be written in a directory from elsewhere mounted there (EXDEV).
    UniqueFd dir(open_block_dir(root->fd.get(), b.path.filename(), false));
    UniqueFd fd(dir.valid() ? open_store_file_at(dir.get(), kSamplesFile, O_RDONLY) : -1);
    // Nothing to index: no file, or a file or block from elsewhere mounted in its place.
    if (!fd.valid() && (errno == ENOENT || errno == EXDEV)) continue;
    BlockMeta meta;
    meta.start_ms = b.start_ms;
    meta.end_ms = b.end_ms;
    Result<void> done = Ok();
    if (!fd.valid()) {
      done = os_error(errno).context("reading samples file " + shown(samples));
    } else if (auto found = scan_stored_lines(fd.get(), meta); !found.ok()) {
      done = std::move(found).error().context("reading samples file " + shown(samples));
    } else {
      done = write_index_files(dir.get(), b.path, meta, fd.get());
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

// What a walk of a block could not look at counts nothing and stays: never in silence, but with
// one warning for each cause at most once a minute, however many entries have it.
UnseenEntry LocalTsdb::unseen_in(const fs::path& block) const {
  return [this, block](const std::string& below, int err) {
    const std::string cause = os_error_text(err);
    if (!unseen_warnings_.due(cause, steady_now_())) return;
    logging::warn(kTarget, "local TSDB cannot look at " +
                               shown(below.empty() ? block : block / below) + ": " + cause +
                               " (it counts nothing in its block's size and is not pruned)");
  };
}

// Removes the block and what it holds through the root's descriptor, never what is mounted in
// it or in its place; false when some of it stayed.
bool LocalTsdb::remove_block(const StoreRoot& root, const BlockInfo& block) {
  const std::string name = block.path.filename();
  UniqueFd dir(open_block_dir(root.fd.get(), name, false));
  if (!dir.valid()) return errno == ENOENT;
  (void)remove_dir_entries(dir.get(), unseen_in(block.path));
  if (prune_hook_) prune_hook_(block.path);
  return ::unlinkat(root.fd.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// What the block still takes after a removal that may have failed or raced with the writer.
uint64_t LocalTsdb::remaining_size(const StoreRoot& root, const BlockInfo& block) {
  UniqueFd dir(open_block_dir(root.fd.get(), block.path.filename(), false));
  return dir.valid() ? dir_size_bytes(dir.get()) : 0;
}

Result<void> LocalTsdb::prune(int64_t now_ms) {
  std::shared_ptr<const StoreRoot> root;
  {
    // A directory moved away may now be another agent's at this path; a missing one is left
    // for the next write to make.
    std::lock_guard<FifoMutex> lock(writer_lock_);
    struct stat named {};
    if (::stat(root_.c_str(), &named) != 0)
      return os_error(errno).context("reading " + shown(root_));
    if (auto r = relock_if_replaced(); !r.ok()) return r;
    // From here on only the directory locked now is listed and removed from, whatever its path
    // comes to name meanwhile.
    root = held_root();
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

  auto first = list_blocks_in(*root);
  if (!first.ok()) return std::move(first).error();
  for (const BlockInfo& b : *first) {
    if (b.end_ms < cutoff) {
      logging::debug(kTarget, "pruning expired block " + shown(b.path));
      (void)remove_block(*root, b);
    }
  }

  auto second = list_blocks_in(*root);
  if (!second.ok()) return std::move(second).error();
  uint64_t total = 0;
  for (const BlockInfo& b : *second) total = saturating_add(total, b.size_bytes);
  if (total <= budget_bytes) return Ok();

  std::vector<BlockInfo> blocks = std::move(*second);
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](const BlockInfo& a, const BlockInfo& b) { return a.start_ms < b.start_ms; });
  for (const BlockInfo& b : blocks) {
    if (total <= budget_bytes) break;
    logging::debug(kTarget, "pruning block " + shown(b.path) + " to enforce disk budget");
    // What the removal freed, not what it was meant to: a block that stayed in part (the writer
    // recreating its file meanwhile, or an entry that could not be removed) still counts what
    // it holds, and no further block goes for bytes that are already gone.
    if (remove_block(*root, b)) {
      total -= std::min(total, b.size_bytes);
    } else {
      const uint64_t left = remaining_size(*root, b);
      total -= std::min(total, b.size_bytes - std::min(b.size_bytes, left));
    }
  }
  return Ok();
}
}  // namespace agent_core::tsdb
