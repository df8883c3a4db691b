/*
 * Reads one socket's acknowledged-byte count from TCP_INFO and its send-queue size from SIOCOUTQ;
 * any failed call gives nothing.
 */
#include "http/tcp_delivery.hpp"

// The kernel's own tcp_info: the C library's copy lacks the acknowledged-bytes count.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace agent_core::http {

std::optional<TcpDelivery> tcp_delivery(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  // A tcp_info returned shorter than the end of tcpi_bytes_acked has no such count, so nothing is
  // given rather than a zero.
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
    return std::nullopt;
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return std::nullopt;
  return TcpDelivery{info.tcpi_bytes_acked, queued > 0 ? static_cast<std::uint64_t>(queued) : 0};
}

}  // namespace agent_core::http
