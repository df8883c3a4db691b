#pragma once
// The local time-series store: two-hour blocks of JSON lines under one root directory, the
// open block's writer, the listing and pruning of blocks, and the streamed export.
//
// Every operation here does file I/O and blocks: the agent runs them on the pool for blocking
// work (see tsdb_tasks.hpp). The writer slot has its own first-come lock, so the collection
// task, the export and the shutdown flush take turns.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "tsdb/records.hpp"
#include "unique_fd.hpp"
#include "warning_interval.hpp"

namespace agent_core::tsdb {

inline constexpr size_t kWriteBufferBytes = 8192;
inline constexpr int64_t kFlushEveryMs = 30'000;

struct BlockInfo {
  std::filesystem::path path;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  uint64_t size_bytes = 0;
  std::optional<BlockMeta> index;
};

// The open block: "samples.jsonl" behind an 8 KiB buffer, and the counts of what this writer
// wrote. Destroying it closes the file without flushing the buffer.
class BlockWriter {
 public:
  static Result<BlockWriter> create(const std::filesystem::path& root, int64_t start_ms,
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

  UniqueFd fd_;
  std::string buf_;
  std::filesystem::path dir_;
  std::filesystem::path samples_path_;
  BlockMeta meta_;
  int64_t last_flush_ms_ = 0;
  // Samples whose whole JSON text is still in the buffer, for recounting a revived file.
  std::vector<std::pair<std::string, uint64_t>> in_buffer_;
  // The file's length before a write that failed part way, while cutting it back has not
  // succeeded yet: nothing is appended until it has.
  std::optional<uint64_t> cut_to_;
  bool index_stale_ = true;
};

// A lock granted in request order.
class FifoMutex {
 public:
  void lock();
  void unlock();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

class ExportStream;

class LocalTsdb {
 public:
  // Name of the lock file in the root, held for the life of the store.
  static constexpr const char* kLockFile = "store.lock";
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

  // Creates the root (and missing parents) and takes the store's exclusive locks, on the root
  // directory itself and on its lock file, so that only one process writes there whatever
  // becomes of the lock file.
  static Result<std::shared_ptr<LocalTsdb>> create(std::filesystem::path root,
                                                   uint64_t retention_hours, uint64_t max_disk_mb);

  const std::filesystem::path& root() const { return root_; }
  uint64_t retention_hours() const { return retention_hours_; }
  uint64_t max_disk_mb() const { return max_disk_mb_; }
  int64_t block_len_ms() const { return kBlockLenMs; }

  // Appends the samples in order, rolling blocks as their times require. The first failure
  // ends the batch; the samples before it stay written. A sample whose stored line would be
  // over the readers' cap is left out, not counted, with a warning at most once a minute.
  Result<void> write_samples(const std::vector<Sample>& samples);
  // The shutdown flush: finishes the open block (buffer flushed, index files written) and
  // leaves none open. From then on every batch is finished with its block as soon as it is
  // written, so a write that was already on its way when the stop came loses nothing.
  Result<void> flush_current();
  // Flushes the open block and rewrites its index files; it stays open.
  Result<void> snapshot_current();

  // Block directories of the root in enumeration order, with sizes and indexes. A block's
  // index is given only while it covers the block's file (see index_covers_file) and is within
  // kMaxIndexBytes; one over it is never read whole, and draws a warning at most once a minute.
  Result<std::vector<BlockInfo>> list_blocks() const;
  // At start: every block whose file holds lines its index may not cover gets its index files
  // rebuilt from those lines. Returns how many were rebuilt; failures are logged and skipped.
  size_t rebuild_stale_indexes() const;
  // One pruning cycle: expired blocks, then the oldest while over the disk budget. Like a
  // write, it first locks the directory the root now names when that is no longer the locked
  // one, and removes nothing while another agent holds it.
  Result<void> prune(int64_t now_ms);

  // Snapshot (errors dropped), listing, block selection and the stream's first piece (see
  // ExportStream::start); the rest of the lines come from the stream.
  Result<ExportStream> start_export(std::optional<int64_t> from, std::optional<int64_t> to,
                                    std::optional<std::vector<std::string>> patterns);

  // For tests: whether a block is open, and a copy of its counts.
  std::optional<BlockMeta> open_block_meta();
  // For tests: runs at the start of every non-empty write, before it asks for the lock, so a
  // test can hold a batch there while something else happens.
  void set_write_hook(std::function<void(const std::vector<Sample>&)> hook) {
    write_hook_ = std::move(hook);
  }
  // For tests: the clock that spaces the store's repeated warnings.
  void set_steady_clock(SteadyClock clock) { steady_now_ = std::move(clock); }

 private:
  LocalTsdb(std::filesystem::path root, uint64_t retention_hours, uint64_t max_disk_mb,
            UniqueFd dir_lock, UniqueFd lock)
      : root_(std::move(root)),
        retention_hours_(retention_hours),
        max_disk_mb_(max_disk_mb),
        dir_lock_(std::move(dir_lock)),
        lock_(std::move(lock)) {}
  // Locks the root and its lock file; the two descriptors are set only when both are held.
  static Result<void> lock_root(const std::filesystem::path& root, UniqueFd& dir_lock,
                                UniqueFd& lock);
  Result<void> relock_if_replaced();
  Result<void> ensure_block_for_ts(int64_t t);
  Result<void> write_locked(const std::vector<Sample>& samples);
  void refuse_over_cap(const Sample& sample, size_t line_bytes);
  Result<void> take_and_finish();

  std::filesystem::path root_;
  uint64_t retention_hours_;
  uint64_t max_disk_mb_;
  UniqueFd dir_lock_;
  UniqueFd lock_;
  FifoMutex writer_lock_;
  std::optional<BlockWriter> writer_;
  bool closed_ = false;  // guarded by writer_lock_
  std::string line_;     // guarded by writer_lock_
  std::function<void(const std::vector<Sample>&)> write_hook_;
  SteadyClock steady_now_ = [] { return std::chrono::steady_clock::now(); };
  WarningInterval line_warning_{std::chrono::minutes(1)};
  mutable WarningInterval index_warning_{std::chrono::minutes(1)};
};

// Size of a directory tree on disk in bytes: a file counts its length, or what it takes on disk
// when that is less (a sparse file); a symbolic link counts as itself and is never followed;
// unreadable parts count 0. Never fails.
uint64_t dir_size_bytes(const std::filesystem::path& dir);
// A block's index is a few KB; a file over this is no index the agent wrote, and is never read
// whole.
inline constexpr size_t kMaxIndexBytes = size_t(1) << 20;
// The block's "index.json" as a BlockMeta; a file over kMaxIndexBytes fails unread.
Result<BlockMeta> read_block_index(const std::filesystem::path& dir);
// Whether the block's "index.json" covers its "samples.jsonl": the file was last changed before
// the index was written (a writer that changed the file in the same clock tick as its index
// dates the file back to just before the index, so a later append, however soon, dates it at or
// after the index), the file has not changed since the index was renamed in (its change time is
// not after the index's: lines appended, then the file dated back by hand), and the index was not
// dated forward by hand (its modification time is not after its change time). A block without a
// file needs no index; neither may be a symbolic link.
bool index_covers_file(const std::filesystem::path& dir);

// Lines of "samples.jsonl" longer than this are skipped by every reader; the agent's own lines
// are far shorter, and a reader never holds more than this of one line.
inline constexpr size_t kMaxStoredLineBytes = size_t(1) << 20;

// Splits text that arrives piece by piece into lines ended by "\n"; a line cut between two
// pieces is joined. A line longer than the cap (its bytes without the "\n") is dropped as its
// bytes come, never held whole, and the next line reads as usual. The views it gives stay valid
// until the next call.
class PieceLineSplitter {
 public:
  // The next piece; only once the previous one is used up.
  void feed(std::string_view data);
  // The next whole line of the fed text, or nothing when the piece is used up.
  std::optional<std::string_view> next_line();
  // Whether text after the last "\n" was fed (kept or being dropped).
  bool in_line() const { return !carry_.empty() || dropping_; }
  // At the end of the input: the last line when it has no "\n" and is not over-long, once.
  std::optional<std::string_view> take_rest();
  void reset();

 private:
  std::string_view data_;
  size_t pos_ = 0;
  std::string carry_;
  std::string joined_;
  bool dropping_ = false;  // inside an over-long line: its bytes go nowhere up to its "\n"
};

// One line of "samples.jsonl" read as every reader reads it: a final "\r" dropped; blank lines,
// lines that are not valid UTF-8 and lines that are not a sample skipped (false).
bool read_stored_line(std::string_view line, Sample& out);

// The export body, produced piece by piece so that an export never holds the store in memory.
// Each block's file is read up to its length when it is opened, line by line; a line that does
// not read as a sample is skipped. A block whose file can never be read holds no sample the
// store wrote and is skipped with a warning naming it: the file is gone (a block the pruner
// removed meanwhile), is a symbolic link or anything else but a regular file, or may not be
// read (permission). Any other failure to open or read one (no descriptor or memory left, an
// I/O error) may pass, and fails the export. Lines are joined by "\n" across blocks. At most
// one block file is open at a time.
class ExportStream {
 public:
  // Both what one piece reads and what it writes stay near this bound, whatever the filter.
  static constexpr size_t kChunkBytes = 64 * 1024;

  ExportStream(std::vector<BlockInfo> blocks, std::optional<int64_t> from,
               std::optional<int64_t> to, std::optional<std::vector<std::string>> patterns);
  ExportStream(ExportStream&&) noexcept;
  ExportStream& operator=(ExportStream&&) noexcept;
  ~ExportStream();

  // Produces the first piece now and keeps it for the first next_chunk(), so that a block that
  // cannot be read at the start fails here, before anything of the reply was sent.
  Result<void> start();
  // The next piece of the body, or nothing at the end. A piece may be empty when the input it
  // read held no selected line; the caller just asks again. Once a piece fails, every later
  // one fails alike. Blocking file reads.
  Result<std::optional<std::string>> next_chunk();
  // Everything that remains, joined (tests and small stores).
  Result<std::string> read_all();
  // Bytes of the block files read so far.
  uint64_t bytes_read() const { return bytes_read_; }

 private:
  Result<std::optional<std::string>> produce_chunk();
  Result<std::optional<std::string>> fail(Error error, std::string out);
  Result<bool> open_next_block();
  Result<size_t> read_step(size_t budget, std::string& out);
  void close_block();
  void emit_line(std::string_view line, std::string& out);

  std::vector<BlockInfo> blocks_;
  size_t next_block_ = 0;
  std::optional<int64_t> from_;
  std::optional<int64_t> to_;
  std::optional<MetricMatcher> matcher_;
  UniqueFd fd_;
  std::filesystem::path samples_path_;
  uint64_t length_ = 0;
  uint64_t offset_ = 0;
  // The splitter keeps a view into it between pieces, also when the stream is moved after its
  // first piece: a vector's storage moves with it, a string's need not.
  std::vector<char> read_buf_;
  PieceLineSplitter lines_;
  bool any_line_ = false;
  std::optional<Error> failure_;  // once failed, every later piece fails alike
  uint64_t bytes_read_ = 0;
  std::optional<std::optional<std::string>> first_;  // the piece start() produced, until taken
  Sample scratch_;
};

}  // namespace agent_core::tsdb
