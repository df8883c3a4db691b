#pragma once
// The kernel's TCP counters in "/proc/net/netstat" and "/proc/net/snmp": both files write a
// protocol's figures as a pair of lines with the same prefix, the first listing names, the
// second the values in the same order.
#include <cstdint>
#include <optional>
#include <string_view>

namespace agent_core::sys {

// One figure looked up in such a pair of lines.
struct PairedFigure {
  bool named = false;             // the pair exists and names the figure
  std::optional<uint64_t> value;  // its value, when the values line has a valid one there
  bool operator==(const PairedFigure&) const = default;
};

// "TCPSegRetrans" of the "TcpExt:" pair. Lines of other protocols ("MPTcpExt:", "IpExt:") are
// not TCP's.
PairedFigure parse_tcp_seg_retrans(std::string_view netstat_text);

// "RetransSegs" of the "Tcp:" pair: the same total, where the kernel does not publish the
// extension name (current kernels do not).
PairedFigure parse_tcp_retrans_segs(std::string_view snmp_text);

}  // namespace agent_core::sys
