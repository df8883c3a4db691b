#pragma once
// The store's blocks as listed from its root, and what tells whether a block's index may be
// trusted. The listing and pruning themselves are LocalTsdb's (store.hpp).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/result.hpp"
#include "tsdb/records.hpp"
#include "tsdb/store_files.hpp"

namespace agent_core::tsdb {

struct BlockInfo {
  std::filesystem::path path;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  uint64_t size_bytes = 0;
  std::optional<BlockMeta> index;
};

// Size of a directory tree on disk in bytes: a file counts its length, or what it takes on disk
// when that is less (a sparse file); a symbolic link counts as itself and is never followed;
// unreadable parts count 0, each told to `unseen`. Never fails. The first form takes an open
// directory.
uint64_t dir_size_bytes(int dir_fd, const UnseenEntry& unseen = {});
uint64_t dir_size_bytes(const std::filesystem::path& dir);
// A block's index is a few KB; a file over this is no index the agent wrote, and is never read
// whole.
inline constexpr size_t kMaxIndexBytes = size_t(1) << 20;
// The block's "index.json" as a BlockMeta; a file over kMaxIndexBytes fails unread.
Result<BlockMeta> read_block_index(const std::filesystem::path& dir);
// The block's index when it is at most kMaxIndexBytes, else nothing; `dir` names it in errors.
Result<std::optional<BlockMeta>> read_capped_index(int dir_fd, const std::filesystem::path& dir);
// Whether the block's "index.json" covers its "samples.jsonl": the file was last changed before
// the index was written (a writer that changed the file in the same clock tick as its index
// dates the file back to just before the index, so a later append, however soon, dates it at or
// after the index), the file has not changed since the index was renamed in (its change time is
// not after the index's: lines appended, then the file dated back by hand), and the index was not
// dated forward by hand (its modification time is not after its change time). A block without a
// file needs no index; neither may be a symbolic link. The first form takes the open block
// directory.
bool index_covers_file(int dir_fd);
bool index_covers_file(const std::filesystem::path& dir);

}  // namespace agent_core::tsdb
