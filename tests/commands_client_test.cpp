#include "commands_client.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "status/status_records.hpp"

namespace {

// The exact value of the double nearest 1e308, all 309 digits of it.
const std::string k1e308 =
    "1000000000000000010979063629440455417404923096773118463368106829031575854049114915371633289"
    "7849468889906124966972117251561159028374314008832830700919814604603127166450293302718569748"
    "9699588559043338384466165001178426897626212945177628091195786707458122783970171784415105291"
    "802893207873272974885715430223118336";

std::string line_starting(const std::string& report, const std::string& start) {
  size_t at = report.find("\n" + start);
  if (at == std::string::npos) return "";
  size_t end = report.find('\n', at + 1);
  return report.substr(at + 1, end - at - 1);
}

}  // namespace

TEST(StatusReport, NumbersWithFixedDecimalsArePrintedWholeAtAnySize) {
  agent_core::status::StatusSnapshot s;
  s.load_avg_1m = 1e308;
  s.node_power_watts = -1e308;
  agent_core::status::GpuStatus gpu;
  gpu.util_percent = std::numeric_limits<double>::infinity();
  gpu.power_watts = 412.5;
  s.gpus.push_back(gpu);
  const std::string report = korven_core::status_report(s);
  EXPECT_EQ(line_starting(report, "  Load 1m: "), "  Load 1m: " + k1e308 + ".00");
  EXPECT_EQ(line_starting(report, "  Node power: "), "  Node power: -" + k1e308 + ".0 W");
  EXPECT_EQ(line_starting(report, "    Avg util: "), "    Avg util: inf%");
  EXPECT_EQ(line_starting(report, "    Avg power: "), "    Avg power: 412.5 W");
}

// Error texts and collector names come from the agent: a control character in one must not
// move the cursor, clear the screen or break the report's lines; it shows as a blank, as on the
// console's screens. Everything else is printed as it came.
TEST(StatusReport, AgentTextShowsControlCharactersAsBlanks) {
  agent_core::status::StatusSnapshot s;
  s.last_errors = {
      {"disk\x1b[2J", "read failed\n\nCaused by:\n    \x1b]0;title\x07 gone\r", 7},
      {"cpu", "plain \"quoted\" a=b C:\\dir gr\xC3\xBCn", 9},
      {"gpu\xC2\x9B", "nel\xC2\x85x ls\xE2\x80\xA8y", 11},
  };
  const std::string report = korven_core::status_report(s);
  const std::string errors = report.substr(report.find("  Recent errors:\n"));
  EXPECT_EQ(errors,
            "  Recent errors:\n"
            "    [disk [2J] read failed  Caused by:      ]0;title  gone  (7)\n"
            "    [cpu] plain \"quoted\" a=b C:\\dir gr\xC3\xBCn (9)\n"
            "    [gpu ] nel x ls y (11)\n");
}
