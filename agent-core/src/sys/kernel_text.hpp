#pragma once
// Reading and splitting the kernel's text files: lines end at "\n" (a "\r" before it is
// dropped), fields are separated by runs of white space and empty fields do not count.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace agent_core::sys {

// Reads a file whole. Nothing when it cannot be opened or read, when it is larger than
// `max_bytes`, or when it is not valid UTF-8 (such a file is treated as unreadable).
std::optional<std::string> read_text_file(const std::string& path,
                                          std::size_t max_bytes = 64u << 20);

inline bool is_field_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Walks a text line by line, without the line end.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : rest_(text) {}
  bool next(std::string_view& line) {
    if (done_) return false;
    const auto end = rest_.find('\n');
    if (end == std::string_view::npos) {
      done_ = true;
      // A final "\n" leaves no further (empty) line behind it.
      if (rest_.empty()) return false;
      line = rest_;
    } else {
      line = rest_.substr(0, end);
      rest_.remove_prefix(end + 1);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// Walks the white-space separated fields of one line (or of a whole text).
class FieldCursor {
 public:
  explicit FieldCursor(std::string_view text) : rest_(text) {}
  bool next(std::string_view& field) {
    std::size_t i = 0;
    while (i < rest_.size() && is_field_space(rest_[i])) ++i;
    if (i == rest_.size()) {
      rest_ = {};
      return false;
    }
    std::size_t j = i;
    while (j < rest_.size() && !is_field_space(rest_[j])) ++j;
    field = rest_.substr(i, j - i);
    rest_.remove_prefix(j);
    return true;
  }

 private:
  std::string_view rest_;
};

// The text without white space at either end.
std::string_view trim_space(std::string_view text);

}  // namespace agent_core::sys
