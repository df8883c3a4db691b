/*
 * Checks that split_host_port and writer_check agree on which listen addresses are accepted. A
 * refused address must fail both, and the check's rendered error must carry the splitter's exact
 * refusal as its cause. The file also checks that a zero scrape interval is refused, and how
 * invalid_value_text shows a value.
 */
#include "config/config_check.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/host_port.hpp"

namespace {

using agent_core::split_host_port;
using agent_core::config::AgentConfig;
using agent_core::config::writer_check;

// When host is empty the text must be refused, and only refusal is read; otherwise only host and
// port are compared.
struct AddressCase {
  std::string text;
  std::optional<std::string> host;  // absent: refused
  uint16_t port = 0;
  std::string refusal;
};

TEST(ConfigCheck, ListenAddressForms) {
  const AddressCase cases[] = {
      {"0.0.0.0:9100", "0.0.0.0", 9100, ""},
      {"[::1]:0", "::1", 0, ""},
      {"localhost:65535", "localhost", 65535, ""},
      {"", std::nullopt, 0, "invalid socket address"},
      {"localhost", std::nullopt, 0, "invalid socket address"},
      {":9100", std::nullopt, 0, "invalid socket address"},
      {"[]:9100", std::nullopt, 0, "invalid socket address"},
      {"0.0.0.0:", std::nullopt, 0, "invalid port value"},
      {"0.0.0.0:65536", std::nullopt, 0, "invalid port value"},
      {"0.0.0.0:+80", std::nullopt, 0, "invalid port value"},
      {"0.0.0.0:9200=x", std::nullopt, 0, "invalid port value"},
  };
  // Each text goes through the splitter on its own and, placed into a default configuration,
  // through the whole writer_check. An address the splitter accepts must therefore also pass every
  // other check on the defaults.
  for (const AddressCase& c : cases) {
    auto split = split_host_port(c.text);
    AgentConfig config = AgentConfig::defaults();
    config.listen_address = c.text;
    auto checked = writer_check(config);
    if (c.host) {
      ASSERT_TRUE(split.ok()) << c.text;
      EXPECT_EQ(split->host, *c.host);
      EXPECT_EQ(split->port, c.port);
      EXPECT_TRUE(checked.ok()) << c.text;
      continue;
    }
    ASSERT_FALSE(split.ok()) << c.text;
    EXPECT_EQ(split.error().message(), c.refusal) << c.text;
    ASSERT_FALSE(checked.ok()) << c.text;
    // The render is the key and quoted value, a blank line, then "Caused by:" and the cause
    // indented four spaces. For example, "localhost" renders as listen_address: invalid value
    // 'localhost' followed by the socket-address refusal.
    EXPECT_EQ(checked.error().render(),
              "listen_address: invalid value '" + c.text + "'\n\nCaused by:\n    " + c.refusal)
        << c.text;
  }
}

TEST(ConfigCheck, ZeroIntervalAndShownValues) {
  AgentConfig config = AgentConfig::defaults();
  EXPECT_TRUE(writer_check(config).ok());
  // A default-constructed Duration is zero, which the check refuses and quotes in its canonical
  // form '0s'.
  config.scrape_interval = agent_core::config::Duration();
  auto checked = writer_check(config);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(
      checked.error().render(),
      "scrape_interval: invalid value '0s'\n\nCaused by:\n    scrape_interval must be greater "
      "than zero");
  // A value with a line feed or bytes that are not UTF-8 stays one readable line.
  EXPECT_EQ(agent_core::config::invalid_value_text("listen_address", "a\nb\xff"),
            "listen_address: invalid value 'a\\nb\xef\xbf\xbd'");
}

}  // namespace
