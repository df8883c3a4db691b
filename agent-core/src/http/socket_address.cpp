#include "http/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "format.hpp"

namespace agent_core::http {

std::optional<uint16_t> parse_port(std::string_view text) {
  auto v = format::parse_u64(text);
  if (!v || text.empty() || text.front() == '+' || *v > 65535) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto p = parse_port(port);
  if (!p) return std::nullopt;
  out.ip = std::string(host);
  out.port = *p;
  // inet_pton is the strict form: no IPv4 shorthand such as "127.1", no zone ids.
  sockaddr_storage check{};
  if (to_sockaddr(out, check) == 0) return std::nullopt;
  return out;
}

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
