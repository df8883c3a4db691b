#pragma once
// Numeric socket addresses, "a.b.c.d:port" or "[v6]:port" split as base/host_port.hpp says, as
// the listener binds them and the local client connects to them. No name lookup.
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent_core::http {

struct SocketAddress {
  std::string ip;  // without brackets
  uint16_t port = 0;
  bool v6 = false;
};

// Nothing when the text is not of that form: four decimal octets, or an IPv6 address in
// brackets without a zone; then the port.
std::optional<SocketAddress> parse_socket_address(std::string_view text);
// IPv4 127.0.0.0/8, or exactly ::1 (an IPv4-mapped address is not loopback).
bool is_loopback(const SocketAddress& address);
// The address as the socket calls take it; gives its length.
socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& out);

}  // namespace agent_core::http
