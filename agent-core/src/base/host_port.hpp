#pragma once
// The host:port form in which the listen address is written, both when the listener looks its
// host up and when it is a numeric socket address: a host that is not empty (a name, an IPv4
// address, or an IPv6 address in brackets), a colon, and a decimal port.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace agent_core {

struct HostPort {
  std::string host;  // without brackets
  uint16_t port = 0;
  bool bracketed = false;  // whether brackets were taken off the host
};

// The port follows the last colon: a decimal up to 65535 without sign. Brackets come off the
// host only when they enclose all of it. Fails with "invalid socket address" or "invalid port
// value". Looks no name up.
Result<HostPort> split_host_port(std::string_view text);

}  // namespace agent_core
