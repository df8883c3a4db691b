#pragma once
// The form of the listen address, host:port, as the listener looks it up: a host (a name, an
// IPv4 address, or an IPv6 address in brackets) that is not empty, a colon, and a decimal port.
#include <cstdint>
#include <string>
#include <string_view>

#include "result.hpp"

namespace agent_core {

struct ListenAddress {
  std::string host;  // without brackets
  uint16_t port = 0;
};

// Fails with "invalid socket address" or "invalid port value". Looks no name up.
Result<ListenAddress> split_listen_address(std::string_view text);

}  // namespace agent_core
