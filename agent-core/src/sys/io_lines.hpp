#pragma once
// Reading and splitting the kernel's text files, for every host reader: lines end at "\n" (a
// "\r" before it is dropped), fields are runs of non-blank bytes and empty fields do not count.
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace agent_core::sys::io {

inline bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view text);

// Walks a text line by line, without the line end. A final "\n" leaves no further (empty)
// line behind it.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : rest_(text) {}
  bool next(std::string_view& line) {
    if (done_) return false;
    const auto end = rest_.find('\n');
    if (end == std::string_view::npos) {
      done_ = true;
      if (rest_.empty()) return false;
      line = rest_;
      return true;
    }
    line = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// Walks the fields of one line (or of a whole text).
class FieldCursor {
 public:
  explicit FieldCursor(std::string_view text) : rest_(text) {}
  bool next(std::string_view& field) {
    std::size_t i = 0;
    while (i < rest_.size() && is_blank(rest_[i])) ++i;
    if (i == rest_.size()) {
      rest_ = {};
      return false;
    }
    std::size_t j = i;
    while (j < rest_.size() && !is_blank(rest_[j])) ++j;
    field = rest_.substr(i, j - i);
    rest_.remove_prefix(j);
    return true;
  }

 private:
  std::string_view rest_;
};

// Splits into fields, for readers that pick fields by position; `out` is cleared first and
// reused so hot loops do not allocate.
void split_fields(std::string_view line, std::vector<std::string_view>& out);

// The kernel's unsigned decimal: optional "+" and digits, no wrap; anything else is invalid.
std::optional<uint64_t> parse_kernel_u64(std::string_view field);
// A one-number sysfs file: surrounding white space removed, then the same rule.
std::optional<uint64_t> parse_sysfs_u64(std::string_view content);

// The most a whole-file read takes unless told otherwise (kernel files are small; a huge one is a
// broken or hostile tree).
inline constexpr std::size_t kMaxFileBytes = 64u << 20;

// Reads a whole file; nullopt when it cannot be opened or read, or is larger than max_bytes.
std::optional<std::string> read_file(const std::string& path,
                                     std::size_t max_bytes = kMaxFileBytes);

// read_file for files read as UTF-8 text: one that is not valid UTF-8 counts as unreadable.
std::optional<std::string> read_text_file(const std::string& path,
                                          std::size_t max_bytes = kMaxFileBytes);

// A read of a whole file that says why it gave no text: `error` is the errno of the open or
// read that failed (EFBIG: larger than max_bytes), 0 when the file was read.
struct FileRead {
  std::optional<std::string> text;
  int error = 0;
  // No file there: the path, or a directory on it, does not exist.
  bool absent() const { return error == ENOENT || error == ENOTDIR; }
  // For a file that every Linux node has: a read that failed, absence aside, as the error of the
  // collection that needed it ("reading /proc/loadavg: Input/output error (os error 5)").
  std::optional<Error> failure(const std::string& path) const;
};
// As read_file and read_text_file, with the reason; to read_text_reporting a file that is not
// valid UTF-8 gives no text and no error.
FileRead read_file_reporting(const std::string& path, std::size_t max_bytes = kMaxFileBytes);
FileRead read_text_reporting(const std::string& path, std::size_t max_bytes = kMaxFileBytes);

// The entry names of a directory (without "." and ".."), in natural order ("hwmon2" before
// "hwmon10") so that "first" means the same thing on every file system; nullopt when it
// cannot be listed. Entries under /sys/class are symbolic links: callers open paths through
// them, which follows them.
std::optional<std::vector<std::string>> list_dir(const std::string& path);

// Natural order: runs of digits compare by value, everything else bytewise.
bool natural_less(std::string_view a, std::string_view b);

// True when the path names something whose metadata can be read (following links).
bool exists(const std::string& path);

// The target a symbolic link holds, as written in it; nullopt when `path` is no link or cannot
// be read.
std::optional<std::string> read_link(const std::string& path);

}  // namespace agent_core::sys::io
