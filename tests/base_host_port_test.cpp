#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/host_port.hpp"
#include "http/socket_address.hpp"

namespace {

// One text, as the name lookup of the listener splits it and as the numeric reading (the bind
// without lookup, the loopback check, the local client) takes it.
struct Case {
  std::string text;
  std::optional<std::string> host;  // absent: the split refuses with `refusal`
  uint16_t port = 0;
  std::string refusal;
  std::optional<std::string> ip;  // absent: not a numeric socket address
  bool v6 = false;
};

TEST(HostPort, TheSplitAndTheNumericReadingOfEachText) {
  const std::vector<Case> cases = {
      {"127.0.0.1:9100", "127.0.0.1", 9100, "", "127.0.0.1", false},
      {"0.0.0.0:0", "0.0.0.0", 0, "", "0.0.0.0", false},
      {"[::1]:9100", "::1", 9100, "", "::1", true},
      {"[::1]:0", "::1", 0, "", "::1", true},
      {"[::ffff:127.0.0.1]:80", "::ffff:127.0.0.1", 80, "", "::ffff:127.0.0.1", true},
      {"localhost:9100", "localhost", 9100, "", std::nullopt},
      {"127.1:80", "127.1", 80, "", std::nullopt},
      // The port is what follows the last colon, so bare IPv6 splits, but is no socket address.
      {"::1:9100", "::1", 9100, "", std::nullopt},
      {"::1", ":", 1, "", std::nullopt},
      // Brackets are taken off only when they enclose the whole host; a numeric address in
      // them must be IPv6.
      {"[127.0.0.1]:80", "127.0.0.1", 80, "", std::nullopt},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", 80, "", std::nullopt},
      {"[[::1]]:80", "[::1]", 80, "", std::nullopt},
      {"[a]:b]:80", "a]:b", 80, "", std::nullopt},
      {"[::1]x:80", "[::1]x", 80, "", std::nullopt},
      {"[::1:80", "[::1", 80, "", std::nullopt},
      {"::1]:80", "::1]", 80, "", std::nullopt},
      {"[:80", "[", 80, "", std::nullopt},
      {"", std::nullopt, 0, "invalid socket address", std::nullopt},
      {"127.0.0.1", std::nullopt, 0, "invalid socket address", std::nullopt},
      {":9100", std::nullopt, 0, "invalid socket address", std::nullopt},
      {"[]:9100", std::nullopt, 0, "invalid socket address", std::nullopt},
      // The port is read before the host is looked at.
      {":", std::nullopt, 0, "invalid port value", std::nullopt},
      {"[::1]", std::nullopt, 0, "invalid port value", std::nullopt},
      {"[::1]:", std::nullopt, 0, "invalid port value", std::nullopt},
      {"127.0.0.1:65536", std::nullopt, 0, "invalid port value", std::nullopt},
      {"127.0.0.1:+80", std::nullopt, 0, "invalid port value", std::nullopt},
      {"127.0.0.1:-1", std::nullopt, 0, "invalid port value", std::nullopt},
      {"127.0.0.1: 80", std::nullopt, 0, "invalid port value", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto split = agent_core::split_host_port(c.text);
    if (c.host) {
      ASSERT_TRUE(split.ok()) << split.error().message();
      EXPECT_EQ(split->host, *c.host);
      EXPECT_EQ(split->port, c.port);
    } else {
      ASSERT_FALSE(split.ok());
      EXPECT_EQ(split.error().message(), c.refusal);
    }
    auto numeric = agent_core::http::parse_socket_address(c.text);
    ASSERT_EQ(numeric.has_value(), c.ip.has_value());
    if (!numeric) continue;
    EXPECT_EQ(numeric->ip, *c.ip);
    EXPECT_EQ(numeric->port, c.port);
    EXPECT_EQ(numeric->v6, c.v6);
  }
}

}  // namespace
