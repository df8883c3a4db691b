#pragma once
// The streamed export of the store's blocks.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "base/warning_interval.hpp"
#include "tsdb/export_query.hpp"
#include "tsdb/line_splitter.hpp"
#include "tsdb/listing.hpp"
#include "tsdb/records.hpp"
#include "tsdb/store_files.hpp"

namespace agent_core::tsdb {

// Where an export reads its blocks: the root they were listed in, reached through its
// descriptor whatever its path names meanwhile; and the store's spacing of the export's
// warnings, shared by every export, with its clock. These three are required. The last, when
// given, yields the descriptor of the file that the store's writer appends to for a block of the
// root when that block is the open one (else -1): that file is read in place of what the block's
// name leads to, which a file mounted over it would hide.
struct ExportSource {
  std::shared_ptr<const StoreRoot> root;
  std::shared_ptr<WarningIntervals> skip_warnings;
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  std::function<int(const std::string& block_name)> duplicate_open_block_fd;
};

// The export body, produced piece by piece so that an export never holds the store in memory.
// Each block's file is read up to its length when it is opened, line by line; a line that does
// not read as a sample is skipped. A block whose file can never be read holds no sample the
// store wrote and is skipped with a warning naming it: the file is gone (a block the pruner
// removed meanwhile), is a symbolic link or anything else but a regular file, or may not be
// read (permission); the warning for a block and cause is logged at most once a minute, however
// many exports skip it; so is one whose file lies on another mount (a file from elsewhere mounted
// over it). Any other failure to open or read one (no descriptor or memory left, an
// I/O error) may pass, and fails the export. Lines are joined by "\n" across blocks. At most
// one block file is open at a time, and each is looked at before it is opened.
class ExportStream {
 public:
  // What one piece writes stays near this bound, whatever the filter; each read of a block's
  // file takes at most this much.
  static constexpr size_t kChunkBytes = 64 * 1024;
  // What one piece reads at most: a filter that keeps few lines still hands control back after
  // this much, while the hop of a piece between threads is paid once for several reads.
  static constexpr size_t kPieceReadBytes = 64 * kChunkBytes;

  // The blocks are those of the source's root, named by the last part of their paths.
  ExportStream(ExportSource source, std::vector<BlockInfo> blocks, std::optional<int64_t> from,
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
  void skip(const std::filesystem::path& path, const char* why);
  Result<size_t> read_step(size_t budget, std::string& out);
  void close_block();
  void emit_line(std::string_view line, std::string& out);
  bool name_matches(std::string_view name);

  ExportSource source_;
  std::vector<BlockInfo> blocks_;
  size_t next_block_ = 0;
  std::optional<int64_t> from_;
  std::optional<int64_t> to_;
  std::optional<MetricMatcher> matcher_;
  // The last name matched and its answer: the store writes a family's series one after another.
  std::string last_name_;
  bool last_name_known_ = false;
  bool last_name_matches_ = false;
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
