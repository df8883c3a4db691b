/*
 * Reads a kernel text file whole into memory, and trims a view using the same blank set that the
 * line and field cursors use.
 */
#include "sys/kernel_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "format.hpp"

namespace agent_core::sys {

std::optional<std::string> read_text_file(const std::string& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  // Files under /proc report a size of 0, so read until the end instead of trusting stat.
  char buffer[16384];
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal is retried instead of being treated as a failure.
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    // A file larger than max_bytes fails as a whole instead of being cut short, so no truncated
    // text is ever parsed.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      failed = true;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed || !format::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::string_view trim_space(std::string_view text) {
  while (!text.empty() && is_field_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_field_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace agent_core::sys
