/*
 * Turns "host:port" text into a SocketAddress and that into the sockaddr the socket calls take,
 * with inet_pton as the only check of the address text; parsing and the loopback test both go
 * through to_sockaddr.
 */
#include "http/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "base/host_port.hpp"

namespace agent_core::http {

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  auto split = split_host_port(text);
  if (!split) return std::nullopt;
  // An IPv6 address is written in brackets, and nothing else is.
  SocketAddress out{std::move(split->host), split->port, split->bracketed};
  // inet_pton is the strict form: no IPv4 shorthand such as "127.1", no zone ids.
  sockaddr_storage check{};
  if (to_sockaddr(out, check) == 0) return std::nullopt;
  return out;
}

// Gives 0, with out left zeroed, when the text is not an address of the family v6 names; otherwise
// the length of the filled structure, port in network order.
socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (address.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    if (::inet_pton(AF_INET6, address.ip.c_str(), &a->sin6_addr) != 1) return 0;
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(address.port);
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, address.ip.c_str(), &a->sin_addr) != 1) return 0;
  a->sin_family = AF_INET;
  a->sin_port = htons(address.port);
  return sizeof(sockaddr_in);
}

bool is_loopback(const SocketAddress& address) {
  sockaddr_storage sa{};
  if (to_sockaddr(address, sa) == 0) return false;
  if (!address.v6) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&sa);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&sa);
  return IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
}

}  // namespace agent_core::http
