#include "sys/netstat.hpp"

#include <vector>

#include "sys/io_lines.hpp"

namespace agent_core::sys {

std::optional<uint64_t> parse_tcp_seg_retrans(std::string_view text) {
  std::optional<std::string_view> names;
  std::optional<std::string_view> values;
  io::for_each_line(text, [&](std::string_view line) {
    if (values || line.size() < 7 || line.substr(0, 7) != "TcpExt:") return;
    if (!names) {
      names = line;
    } else {
      values = line;
    }
  });
  if (!names || !values) return std::nullopt;
  std::vector<std::string_view> name_fields;
  std::vector<std::string_view> value_fields;
  io::split_fields(*names, name_fields);
  io::split_fields(*values, value_fields);
  for (std::size_t i = 0; i < name_fields.size(); ++i) {
    if (name_fields[i] != "TCPSegRetrans") continue;
    if (i >= value_fields.size()) return std::nullopt;
    return io::parse_kernel_u64(value_fields[i]);
  }
  return std::nullopt;
}

}  // namespace agent_core::sys
