/*
 * Tests the logging filter, level checks and line layout. `filter_from_directives` turns a
 * comma-separated list into a default level and per-target levels, collecting the entries it
 * cannot parse. `install` sets the process-wide filter, which `enabled` then consults.
 * `format_line` renders one log line, with or without colour.
 */
#include "logging.hpp"

#include <gtest/gtest.h>

namespace agent_core::logging {
namespace {

// A bare level is replaced by the configured default. Spaces around entries are trimmed, empty
// entries are dropped silently, and level names are matched regardless of case (`INFO`). Entries
// without `=`, with an unknown level or with an empty target go to `rejected` in input order.
TEST(LogFilter, DirectivesAndTheConfiguredDefault) {
  std::vector<std::string> rejected;
  LoggerOptions o = filter_from_directives(
      "trace, agent_core::http=debug,korven_core=INFO,,bogus,x=loud,=info", Level::Warn, rejected);
  EXPECT_EQ(o.default_level, Level::Warn);  // the configured level replaces the bare "trace"
  const std::vector<std::pair<std::string, Level>> targets = {{"agent_core::http", Level::Debug},
                                                              {"korven_core", Level::Info}};
  EXPECT_EQ(o.targets, targets);
  EXPECT_EQ(rejected, (std::vector<std::string>{"bogus", "x=loud", "=info"}));

  rejected.clear();
  EXPECT_TRUE(filter_from_directives("", Level::Info, rejected).targets.empty());
  EXPECT_TRUE(rejected.empty());
}

// The longest matching target wins, so `agent_core::http=error` overrides `agent_core=debug`. The
// match is a plain string prefix: `korven` covers `korven_core`. A target with no match, such as
// `audit`, uses the default Warn. This is the only test here that calls `install`, since a second
// install in the process is refused.
TEST(LogFilter, LongestTargetPrefixWins) {
  std::vector<std::string> rejected;
  ASSERT_TRUE(install(filter_from_directives("agent_core=debug,agent_core::http=error,korven=trace",
                                             Level::Warn, rejected)));
  EXPECT_TRUE(enabled("agent_core::tsdb", Level::Debug));
  EXPECT_FALSE(enabled("agent_core::tsdb", Level::Trace));
  EXPECT_FALSE(enabled("agent_core::http", Level::Warn));
  EXPECT_TRUE(enabled("agent_core::http", Level::Error));
  EXPECT_TRUE(enabled("korven_core", Level::Trace));
  EXPECT_TRUE(enabled("audit", Level::Warn));
  EXPECT_FALSE(enabled("audit", Level::Info));
  // Installed once per process: a second logger is refused and the first stays.
  EXPECT_FALSE(install(LoggerOptions{}));
  EXPECT_TRUE(enabled("korven_core", Level::Trace));
}

// The timestamp carries six fractional digits, so 89 microseconds print as `.000089`. The level is
// right-aligned to five characters, giving two spaces before `INFO`. Fields follow the message as
// `key=value`, and colour adds ANSI escape sequences around the level.
TEST(LogLine, LayoutWithAndWithoutColour) {
  // 2021-03-04T05:06:07.000089Z
  const int64_t micros = 1614834367LL * 1'000'000 + 89;
  EXPECT_EQ(format_line(micros, Level::Info, "korven_core", "Starting", {{"port", "9100"}}, false),
            "2021-03-04T05:06:07.000089Z  INFO korven_core: Starting port=9100");
  EXPECT_EQ(format_line(micros, Level::Error, "agent_core::tsdb", "failed", {}, false),
            "2021-03-04T05:06:07.000089Z ERROR agent_core::tsdb: failed");
  std::string coloured = format_line(micros, Level::Warn, "t", "m", {}, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.find(" WARN"), std::string::npos);
}

}  // namespace
}  // namespace agent_core::logging
