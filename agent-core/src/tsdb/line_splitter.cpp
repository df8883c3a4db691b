/*
 * Cuts text fed piece by piece into lines for the store's readers, then reads each line as a
 * sample. next_line carries an unfinished line across pieces in carry_ and hands a joined line out
 * through joined_. Past the cap, dropping_ throws a line's bytes away up to its newline.
 */
#include "tsdb/line_splitter.hpp"

namespace agent_core::tsdb {

void PieceLineSplitter::feed(std::string_view data) {
  data_ = data;
  pos_ = 0;
}

std::optional<std::string_view> PieceLineSplitter::next_line() {
  while (pos_ < data_.size()) {
    const size_t nl = data_.find('\n', pos_);
    if (nl == std::string_view::npos) {
      const std::string_view part = data_.substr(pos_);
      pos_ = data_.size();
      if (dropping_) return std::nullopt;
      // Carried and new bytes count together: with 10 bytes under the cap already carried, an
      // 11-byte part starts the drop.
      if (carry_.size() + part.size() > kMaxStoredLineBytes) {
        dropping_ = true;
        carry_.clear();
      } else {
        carry_.append(part);
      }
      return std::nullopt;
    }
    const std::string_view piece = data_.substr(pos_, nl - pos_);
    pos_ = nl + 1;
    if (dropping_) {
      // The newline closes the dropped line, so its tail bytes are skipped and dropping stops
      // here.
      dropping_ = false;
      continue;
    }
    if (carry_.size() + piece.size() > kMaxStoredLineBytes) {
      carry_.clear();
      continue;
    }
    if (carry_.empty()) return piece;
    // The swap moves the carried bytes into joined_ without a copy, and the clear then empties
    // joined_'s old bytes, now in carry_.
    joined_.swap(carry_);
    carry_.clear();
    joined_.append(piece);
    return std::string_view(joined_);
  }
  return std::nullopt;
}

std::optional<std::string_view> PieceLineSplitter::take_rest() {
  if (dropping_) {
    dropping_ = false;
    return std::nullopt;
  }
  if (carry_.empty()) return std::nullopt;
  joined_.swap(carry_);
  carry_.clear();
  return std::string_view(joined_);
}

void PieceLineSplitter::skip_hole() {
  carry_.clear();
  dropping_ = true;
}

void PieceLineSplitter::reset() {
  data_ = {};
  pos_ = 0;
  carry_.clear();
  dropping_ = false;
}

bool read_stored_line(std::string_view line, Sample& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) return false;
  // The reader checks the bytes of every string, so a line that is not UTF-8 fails here.
  return read_sample_into(line, out).ok() && has_exposition_names(out);
}
}  // namespace agent_core::tsdb
