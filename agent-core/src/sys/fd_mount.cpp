#include "sys/fd_mount.hpp"

#include <string>

#include "sys/io_lines.hpp"

namespace agent_core::sys {

std::optional<uint64_t> parse_fdinfo_mount_id(std::string_view text) {
  io::LineCursor lines(text);
  for (std::string_view line; lines.next(line);) {
    io::FieldCursor fields(line);
    std::string_view key;
    std::string_view value;
    std::string_view more;
    if (!fields.next(key) || key != "mnt_id:") continue;
    if (!fields.next(value) || fields.next(more)) return std::nullopt;
    return io::parse_kernel_u64(value);
  }
  return std::nullopt;
}

std::optional<uint64_t> fdinfo_mount_id(int fd) {
  // A few lines; more only for descriptors that list what they watch, which these are not.
  constexpr size_t kMaxBytes = 64 * 1024;
  const auto text = io::read_file("/proc/self/fdinfo/" + std::to_string(fd), kMaxBytes);
  return text ? parse_fdinfo_mount_id(*text) : std::nullopt;
}

}  // namespace agent_core::sys
