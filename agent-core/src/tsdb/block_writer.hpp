#pragma once
// The open block: its buffered appends to "samples.jsonl", its counts and its index files.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "tsdb/records.hpp"
#include "tsdb/store_files.hpp"

namespace agent_core::tsdb {

inline constexpr size_t kWriteBufferBytes = 8192;
inline constexpr int64_t kFlushEveryMs = 30'000;

// The open block: "samples.jsonl" behind an 8 KiB buffer, and the counts of what this writer
// wrote. The block's directory is reached through the root it was opened in, and its files
// through the block directory's own descriptor. Destroying it closes the file without flushing
// the buffer.
class BlockWriter {
 public:
  static Result<BlockWriter> create(std::shared_ptr<const StoreRoot> root, int64_t start_ms,
                                    int64_t end_ms);
  BlockWriter(BlockWriter&& other) noexcept;
  BlockWriter& operator=(BlockWriter&& other) noexcept;
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;
  ~BlockWriter();

  // Appends the sample's stored line (its compact JSON and the "\n" that ends it) and counts it.
  Result<void> write_line(const Sample& sample, std::string_view line);
  // Empties the buffer to the file (no forced write to the device).
  Result<void> flush();
  Result<void> persist_index_files();
  // Flush, then the index files.
  Result<void> finish();
  // When "samples.jsonl" was removed while open, recreates the directory and the file so that
  // the buffered lines land in a file that exists; the counts then cover that file alone. When
  // it gained another name (a hard link), goes on in a copy of its own.
  Result<void> revive_if_unlinked();
  // Whether "samples.jsonl" has been removed while open.
  bool file_is_gone() const;
  // Whether the block's name in the root no longer leads to the directory it was opened in (that
  // one renamed away, a link or something else put in its place). A directory mounted over the
  // name covers the writer's, which stays its own: that is no move.
  bool dir_is_moved() const;
  // The root a gone file is revived in from now on.
  void move_to(std::shared_ptr<const StoreRoot> root);
  // A duplicate of the descriptor of the file it appends to (open for reading too), when this is
  // the block `name` of `root` and the file still has a name; -1 otherwise.
  int duplicate_file(const StoreRoot& root, const std::string& name) const;

  const BlockMeta& meta() const { return meta_; }
  const std::filesystem::path& dir() const { return dir_; }
  int64_t last_flush_ms() const { return last_flush_ms_; }
  size_t buffered_bytes() const { return buf_.size(); }
  // Whether the file or the counts changed since the index files were last written.
  bool index_stale() const { return index_stale_; }

 private:
  BlockWriter() = default;
  Result<void> write_buffered(std::string_view data, bool& buffered);
  Result<void> empty_buffer();
  Result<void> write_file(std::string_view data);
  void count(const std::string& metric, uint64_t hash);
  Result<void> count_stored_lines();

  Result<void> open_block_dir(bool create);

  std::shared_ptr<const StoreRoot> root_;
  std::string name_;  // of the block directory
  UniqueFd dir_fd_;
  UniqueFd fd_;
  std::string buf_;
  std::filesystem::path dir_;           // for texts
  std::filesystem::path samples_path_;  // for texts
  BlockMeta meta_;
  int64_t last_flush_ms_ = 0;
  // Samples whose whole JSON text is still in the buffer, for recounting a revived file.
  std::vector<std::pair<std::string, uint64_t>> in_buffer_;
  // The file's length before a write that failed part way, while cutting it back has not
  // succeeded yet: nothing is appended until it has.
  std::optional<uint64_t> cut_to_;
  bool index_stale_ = true;
};

// What the scan of a block's file found besides the counts.
struct StoredLines {
  uint64_t size = 0;        // the length read, a regular file's length when the scan began
  uint64_t bytes_read = 0;  // of it, what was read: holes are passed over
  uint64_t tail_start = 0;  // where the text after the last "\n" begins (== size: none)
  bool tail_is_sample = false;
};

// Counts the lines of a block's file that read as samples into `meta`, the last line without
// its "\n" included when it reads as one.
Result<StoredLines> scan_stored_lines(int fd, BlockMeta& meta);

}  // namespace agent_core::tsdb
