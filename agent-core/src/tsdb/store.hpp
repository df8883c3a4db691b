#pragma once
// The local time-series store: two-hour blocks of JSON lines under one root directory, the
// open block's writer, the listing and pruning of blocks, and the streamed export.
//
// Every operation here does file I/O and blocks: the agent runs them on the pool for blocking
// work (see tsdb/tasks.hpp). The writer slot has its own first-come lock, so the collection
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
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "base/warning_interval.hpp"
#include "tsdb/block_writer.hpp"
#include "tsdb/export_stream.hpp"
#include "tsdb/line_splitter.hpp"
#include "tsdb/listing.hpp"
#include "tsdb/records.hpp"
#include "tsdb/store_files.hpp"

namespace agent_core::tsdb {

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

class LocalTsdb : public std::enable_shared_from_this<LocalTsdb> {
 public:
  // Name of the lock file in the root, held for the life of the store.
  static constexpr const char* kLockFile = "store.lock";
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

  // Creates the root (and missing parents) and takes the store's exclusive locks, on the root
  // directory itself and on its lock file, so that only one process writes there whatever
  // becomes of the lock file. From then on the store reaches its files only through the locked
  // directory's descriptor, never again by the path, which names another directory once this one
  // was moved away and another took its name.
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
  // The shutdown flush: finishes the open block (buffer flushed, index files written) in the
  // directory that holds its file, whatever the root's path names now, and leaves none open. From
  // then on every batch is finished with its block as soon as it is written, so a write that was
  // already on its way when the stop came loses nothing.
  Result<void> flush_current();
  // Flushes the open block and rewrites its index files; it stays open.
  Result<void> snapshot_current();

  // Block directories of the locked root in enumeration order, with sizes and indexes. A block's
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

  // The file the writer appends to, duplicated, when the block `name` of `root` is the open one;
  // -1 otherwise (see BlockWriter::duplicate_file).
  int duplicate_open_block_fd(const StoreRoot& root, const std::string& name);

  // For tests: whether a block is open, and a copy of its counts.
  std::optional<BlockMeta> open_block_meta();
  // For tests: runs at the start of every non-empty write, before it asks for the lock, so a
  // test can hold a batch there while something else happens.
  void set_write_hook(std::function<void(const std::vector<Sample>&)> hook) {
    write_hook_ = std::move(hook);
  }
  // For tests: the clock that spaces the store's repeated warnings.
  void set_steady_clock(SteadyClock clock) { steady_now_ = std::move(clock); }
  // For tests: runs in a pruning pass once a block's entries were removed, just before its
  // directory is, so that a test can act in the middle of a pass.
  void set_prune_hook(std::function<void(const std::filesystem::path&)> hook) {
    prune_hook_ = std::move(hook);
  }

 private:
  LocalTsdb(std::filesystem::path root, uint64_t retention_hours, uint64_t max_disk_mb,
            std::shared_ptr<const StoreRoot> held, UniqueFd lock)
      : root_(std::move(root)),
        retention_hours_(retention_hours),
        max_disk_mb_(max_disk_mb),
        held_(std::move(held)),
        lock_(std::move(lock)) {}
  // Locks the root and its lock file; the two are set only when both are held.
  static Result<void> lock_root(const std::filesystem::path& root,
                                std::shared_ptr<const StoreRoot>& held, UniqueFd& lock);
  Result<void> relock_if_replaced();
  Result<void> revive_or_leave_moved();
  // The locked root, kept by each operation for its whole length: a relock meanwhile does not
  // move an operation under way to another directory.
  std::shared_ptr<const StoreRoot> held_root() const;
  Result<std::vector<BlockInfo>> list_blocks_in(const StoreRoot& root) const;
  UnseenEntry unseen_in(const std::filesystem::path& block) const;
  bool remove_block(const StoreRoot& root, const BlockInfo& block);
  static uint64_t remaining_size(const StoreRoot& root, const BlockInfo& block);
  Result<void> ensure_block_for_ts(int64_t t);
  Result<void> write_locked(const std::vector<Sample>& samples);
  void refuse_over_cap(const Sample& sample, size_t line_bytes);
  Result<void> take_and_finish();

  std::filesystem::path root_;
  uint64_t retention_hours_;
  uint64_t max_disk_mb_;
  mutable std::mutex held_mutex_;
  std::shared_ptr<const StoreRoot> held_;  // guarded by held_mutex_; replaced under writer_lock_
  UniqueFd lock_;                          // guarded by writer_lock_
  FifoMutex writer_lock_;
  std::optional<BlockWriter> writer_;
  bool closed_ = false;  // guarded by writer_lock_
  std::string line_;     // guarded by writer_lock_
  std::function<void(const std::vector<Sample>&)> write_hook_;
  std::function<void(const std::filesystem::path&)> prune_hook_;
  SteadyClock steady_now_ = [] { return std::chrono::steady_clock::now(); };
  WarningInterval line_warning_{std::chrono::minutes(1)};
  mutable WarningInterval index_warning_{std::chrono::minutes(1)};
  mutable WarningIntervals unseen_warnings_{std::chrono::minutes(1)};
  std::shared_ptr<WarningIntervals> skip_warnings_ =
      std::make_shared<WarningIntervals>(std::chrono::minutes(1));
};
}  // namespace agent_core::tsdb
