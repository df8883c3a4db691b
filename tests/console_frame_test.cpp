/*
 * Tests the console's drawing helpers on a Buffer: render_screen draws a bordered screen of
 * wrapped lines, render_message lays an "Info" box over it, and render_placeholder draws an
 * "Awaiting Data" box. The row builders (managed_lines, menu_lines, profiles_lines,
 * agent_status_lines) are checked by line index. Drawn output is read back as row text through
 * korven_test::rows and as cell styles through buf.at(x, y).
 */
#include <gtest/gtest.h>

#include "console/frame.hpp"
#include "support/buffer_rows.hpp"

namespace {

using namespace korven_core::console;

using korven_test::rows;

TEST(ConsoleFrame, ScreenWraps) {
  Buffer buf(12, 5);
  // The 10 inner columns hold "   ab", and "cdefghijkl" fills a row of its own exactly. This shows
  // that wrapping keeps leading spaces and breaks at the space before the long word.
  render_screen(buf, buf.area(), {"   ab cdefghijkl", "x"}, false);
  EXPECT_EQ(rows(buf), (std::vector<std::string>{
                           "┌──────────┐",
                           "│   ab     │",
                           "│cdefghijkl│",
                           "│x         │",
                           "└──────────┘",
                       }));
}

// The box keeps off the screen's border and wraps its message; it grows upwards as far as the
// screen's inside allows and cuts what does not fit there.
TEST(ConsoleFrame, MessageBoxWrapsInsideTheScreenBorder) {
  struct Case {
    std::string message;
    std::vector<std::string> rows;
  };
  // In the last case the box climbs to row 1 and covers "bc", but "a" stays visible. "eight nine"
  // does not fit on a 10-column row after "seven" and is cut, because row 1 is as high as the box
  // can go.
  const std::vector<Case> cases = {
      {"Node info",
       {"┌──────────────┐", "│abc           │", "│              │", "│              │",
        "│ ┌Info──────┐ │", "│ │Node info │ │", "│ └──────────┘ │", "└──────────────┘"}},
      {"one two three four five",
       {"┌──────────────┐", "│abc           │", "│ ┌Info──────┐ │", "│ │one two   │ │",
        "│ │three four│ │", "│ │five      │ │", "│ └──────────┘ │", "└──────────────┘"}},
      {"one two three four five six seven eight nine",
       {"┌──────────────┐", "│a┌Info──────┐ │", "│ │one two   │ │", "│ │three four│ │",
        "│ │five six  │ │", "│ │seven     │ │", "│ └──────────┘ │", "└──────────────┘"}},
  };
  for (const Case& c : cases) {
    // The box spans columns 2 to 13, two columns in from each side of the screen's border. That
    // leaves 10 columns for text.
    Buffer buf(16, 8);
    render_screen(buf, buf.area(), {"abc"}, false);
    render_message(buf, buf.area(), c.message, false);
    EXPECT_EQ(rows(buf), c.rows) << c.message;
  }
  Buffer buf(16, 8);
  render_screen(buf, buf.area(), {"abc"}, false);
  render_message(buf, buf.area(), "Node info", false);
  // (0,7) is the screen's bottom-left corner. (3,4) is the "I" of the box's title, (3,5) is the
  // first letter of the message, and (3,6) is the box's bottom border. So the box's border and
  // title share one style and its text shares the screen's border style.
  EXPECT_EQ(buf.at(0, 7).style, (Style{Color::Green, Color::Black, true}));
  EXPECT_EQ(buf.at(3, 4).style, (Style{Color::Yellow, Color::Black, true}));
  EXPECT_EQ(buf.at(3, 5).style, (Style{Color::Green, Color::Black, true}));
  EXPECT_EQ(buf.at(3, 6).style, (Style{Color::Yellow, Color::Black, true}));
}

TEST(ConsoleFrame, MessageBoxOnAScreenTooLowForIt) {
  // Lower than the box: it still starts at the top, inset by two columns.
  Buffer low(10, 2);
  // A final true gives cells the default Style. The height of 2 leaves room for the box's two
  // borders only, so the message "m" is not drawn.
  render_message(low, low.area(), "m", true);
  EXPECT_EQ(rows(low), (std::vector<std::string>{"  ┌Info┐  ", "  └────┘  "}));
  EXPECT_EQ(low.at(2, 0).style, Style{});
}

TEST(ConsoleFrame, PlaceholderAndPlainStyles) {
  Buffer buf(30, 6);
  // The placeholder shows its message, a blank row and then a wrapped hint. The hint is cut at the
  // bottom border because the height is 6.
  render_placeholder(buf, buf.area(), true, "Waiting for agent status");
  EXPECT_EQ(rows(buf), (std::vector<std::string>{
                           "┌Awaiting Data───────────────┐",
                           "│Waiting for agent status    │",
                           "│                            │",
                           "│Ensure korven-core daemon is│",
                           "│running and reachable, then │",
                           "└────────────────────────────┘",
                       }));
  // With the final true, every cell of the message row, borders included, keeps the default Style.
  for (uint16_t x = 0; x < buf.width(); ++x) EXPECT_EQ(buf.at(x, 1).style, Style{});
}

TEST(ConsoleFrame, ManagedValuesAndUnknowns) {
  // The second field is left empty, and lines[4] below shows it as "unknown".
  ManagedMode m{"vigil:7000", std::nullopt, std::string("n-1"), 1700000000123ULL, "CONNECTED"};
  auto lines = managed_lines(m);
  EXPECT_EQ(lines[3], "   Node ID  . . . . . . . . . . . . . . . . :  n-1");
  EXPECT_EQ(lines[4], "   Cluster ID  . . . . . . . . . . . . . .  :  unknown");
  // The last-contact time is printed as the raw millisecond number.
  EXPECT_EQ(lines[8], "     Last contact (UTC) . . . . . . . . . . :  1700000000123");
  EXPECT_EQ(lines[9], "     Connection state  . . . . . . . . . .  :  CONNECTED");
  EXPECT_EQ(lines.back(), " F3=Exit   F5=Refresh   F12=Cancel");
  // Clearing an optional turns its row into "unknown" rather than removing the row.
  m.last_contact_unix_ms.reset();
  EXPECT_EQ(managed_lines(m)[8], "     Last contact (UTC) . . . . . . . . . . :  unknown");
  EXPECT_EQ(menu_lines()[17], "     Selection . . . . . . . . . . . . . . . . . .  __");
}

}  // namespace

#include "console/control_screens.hpp"

namespace {

using namespace korven_core::console;

// Collects the character just before the closing bracket of rows 4 to 9, which is the Y/N in
// "[N]". The result is one letter per metrics set.
std::string flags(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 4; i <= 9; ++i) out += lines[i][lines[i].size() - 2];
  return out;
}

TEST(ConsoleProfiles, SwitchesAndSnapshotData) {
  AppState app;
  auto& c = app.config;
  c.enable_cpu = c.enable_memory = c.enable_disk = true;
  c.enable_network = false;
  c.enable_gpu = c.enable_power = c.enable_mcp = c.enable_app = false;
  c.enable_rack_thermals = true;
  // Only the network flag is off, yet the first set shows N, because its label lists net alongside
  // CPU, memory and disk.
  EXPECT_EQ(flags(profiles_lines(app)), "NNNNNY");
  EXPECT_EQ(profiles_lines(app)[4], "     Host / Node (CPU, mem, disk, net) . . . . . . . [N]");

  // A set the daemon still reports data for shows as enabled.
  agent_core::status::StatusSnapshot st;
  st.cpu_cores = 8;
  st.gpus.emplace_back();
  st.cpu_package_power_watts = {{"package-0", 40.0}};
  app.status = st;
  c.enable_mcp = true;
  // The first three sets show Y only while the snapshot carries their data, and they drop to N
  // with an empty snapshot. The fourth follows enable_mcp, which was set above.
  EXPECT_EQ(flags(profiles_lines(app)), "YYYYNY");
  app.status = agent_core::status::StatusSnapshot{};
  EXPECT_EQ(flags(profiles_lines(app)), "NNNYNY");
}

}  // namespace

namespace {

TEST(ConsoleAgentStatus, ValuesErrorsAndEmptyList) {
  agent_core::status::StatusSnapshot st;
  st.last_scrape_unix_ms = 42;
  st.swap_degraded = true;
  st.degradation_score = 3;
  // The snapshot is not healthy and has swap degraded, so Running reads WARN. Node power is unset
  // and reads n/a.
  auto lines = korven_core::console::agent_status_lines(st);
  EXPECT_EQ(lines[3], "     Running . . . . . . . . . . . . . . . . . . . . :  WARN");
  EXPECT_EQ(lines[4], "     Last scrape (unix ms) . . . . . . . . . . . . . :  42");
  EXPECT_EQ(lines[5], "     Node power (W) . . . . . . . . . . . . . . . . .:  n/a");
  EXPECT_EQ(lines[6],
            "     Degradation flags . . . . . . . . . . . . . . . .:  disk=OK net=OK swap=DEG "
            "score=3");
  // An empty error list still takes a row, which reads "none".
  EXPECT_EQ(lines[9], "     none");
  EXPECT_EQ(lines.size(), 20u);

  st.healthy = true;
  st.node_power_watts = 512.25;
  st.last_errors = {{"gpu", "library missing", 7}, {"disk", "read failed", 9}};
  lines = korven_core::console::agent_status_lines(st);
  EXPECT_EQ(lines[3].substr(lines[3].size() - 3), "YES");
  // Power is shown with one decimal, so 512.25 appears as 512.2.
  EXPECT_EQ(lines[5].substr(lines[5].size() - 5), "512.2");
  // Errors are numbered from 1 in list order, each with its source, its message and its unix_ms.
  EXPECT_EQ(lines[9], "     1. [gpu] library missing (unix_ms=7)");
  EXPECT_EQ(lines[10], "     2. [disk] read failed (unix_ms=9)");
  EXPECT_EQ(lines.back(), " F3=Exit   F5=Refresh   F9=Diagnostics   F12=Back");
}

}  // namespace
