#pragma once
// How every reader of the store reads "samples.jsonl": lines split from pieces under a cap, each
// read as a sample or skipped.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tsdb/records.hpp"

namespace agent_core::tsdb {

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
  // Bytes that were not fed in their place (a hole of a sparse file, which reads as zeros, and no
  // sample's line holds a zero byte) spoil the line they fall in: it is dropped up to its "\n".
  void skip_hole();
  void reset();

 private:
  std::string_view data_;
  size_t pos_ = 0;
  std::string carry_;
  std::string joined_;
  bool dropping_ = false;  // inside an over-long line: its bytes go nowhere up to its "\n"
};

// One line of "samples.jsonl" read as every reader reads it: a final "\r" dropped; blank lines,
// lines that are not valid UTF-8, lines that are not a sample and samples whose metric or label
// names are not exposition names skipped (false).
bool read_stored_line(std::string_view line, Sample& out);

}  // namespace agent_core::tsdb
