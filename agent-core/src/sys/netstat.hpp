#pragma once
// "/proc/net/netstat": the kernel's TCP extension figures, a names line and a values line
// that both begin with "TcpExt:".
#include <cstdint>
#include <optional>
#include <string_view>

namespace agent_core::sys {

// The "TCPSegRetrans" value; nullopt when the pair of lines, the name or a valid value is
// missing. Lines of other protocols ("MPTcpExt:", "IpExt:") are not TCP's.
std::optional<uint64_t> parse_tcp_seg_retrans(std::string_view text);

}  // namespace agent_core::sys
