#pragma once
// Line and field splitting shared by the disk, network and power readers: lines end at "\n"
// (a "\r" before it is dropped), fields are runs of non-blank bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent_core::sys::io {

inline bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view text);

// Calls fn(line) for each line of text, without its terminator.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    fn(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Splits into fields; `out` is cleared first and reused so hot loops do not allocate.
void split_fields(std::string_view line, std::vector<std::string_view>& out);

// The kernel's unsigned decimal: optional "+" and digits, no wrap; anything else is invalid.
std::optional<uint64_t> parse_kernel_u64(std::string_view field);
// A one-number sysfs file: surrounding white space removed, then the same rule.
std::optional<uint64_t> parse_sysfs_u64(std::string_view content);

// Reads a whole file; nullopt when it cannot be opened or read, or is larger than max_bytes
// (kernel files are small; a huge one is a broken or hostile tree).
std::optional<std::string> read_file(const std::string& path, std::size_t max_bytes = 16u << 20);

// The entry names of a directory (without "." and ".."), in natural order ("hwmon2" before
// "hwmon10") so that "first" means the same thing on every file system; nullopt when it
// cannot be listed. Entries under /sys/class are symbolic links: callers open paths through
// them, which follows them.
std::optional<std::vector<std::string>> list_dir(const std::string& path);

// Natural order: runs of digits compare by value, everything else bytewise.
bool natural_less(std::string_view a, std::string_view b);

// True when the path names something whose metadata can be read (following links).
bool exists(const std::string& path);

}  // namespace agent_core::sys::io
