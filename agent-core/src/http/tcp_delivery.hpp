#pragma once
// What a TCP connection's peer has taken of what was sent to it, from the kernel's own counts.
#include <cstdint>
#include <optional>

namespace agent_core::http {

struct TcpDelivery {
  std::uint64_t acknowledged = 0;  // bytes the peer acknowledged since the connection began
  std::uint64_t queued = 0;        // bytes in the send queue: not yet sent, or not acknowledged
};

// Nothing when `fd` is not a TCP socket or the kernel does not count acknowledged bytes.
std::optional<TcpDelivery> tcp_delivery(int fd);

}  // namespace agent_core::http
