#include "sys/netstat.hpp"

#include <vector>

#include "sys/io_lines.hpp"

namespace agent_core::sys {

namespace {

// The first line with `prefix` names the figures, the next one with it gives the values; a
// third is not read.
PairedFigure find_paired_figure(std::string_view text, std::string_view prefix,
                                std::string_view name) {
  std::optional<std::string_view> names;
  std::optional<std::string_view> values;
  io::LineCursor lines(text);
  std::string_view line;
  while (!values && lines.next(line)) {
    if (line.substr(0, prefix.size()) != prefix) continue;
    if (!names) {
      names = line;
    } else {
      values = line;
    }
  }
  if (!names || !values) return {};
  std::vector<std::string_view> name_fields;
  std::vector<std::string_view> value_fields;
  io::split_fields(*names, name_fields);
  io::split_fields(*values, value_fields);
  // The prefix is field 0 of both lines, so positions match.
  for (std::size_t i = 0; i < name_fields.size(); ++i) {
    if (name_fields[i] != name) continue;
    if (i >= value_fields.size()) return {.named = true};
    return {.named = true, .value = io::parse_kernel_u64(value_fields[i])};
  }
  return {};
}

}  // namespace

PairedFigure parse_tcp_seg_retrans(std::string_view netstat_text) {
  return find_paired_figure(netstat_text, "TcpExt:", "TCPSegRetrans");
}

PairedFigure parse_tcp_retrans_segs(std::string_view snmp_text) {
  return find_paired_figure(snmp_text, "Tcp:", "RetransSegs");
}

}  // namespace agent_core::sys
