/*
 * Renders an AppState into Frames of different sizes through render() and checks which view each
 * screen number selects. It also checks where the cursor is placed, how the Info box overlays
 * standalone views, the orchestrator summary rows, and that every drawn row spans exactly the
 * terminal width. standalone builds an app from default config with a config path that does not
 * exist, and drawn renders that app into a fresh Frame.
 */
#include <gtest/gtest.h>

#include "console/render.hpp"
#include "console/text_columns.hpp"

namespace {

using namespace korven_core::console;

AppState standalone(uint8_t screen) {
  AppState app = AppState::create(agent_core::config::AgentConfig::defaults(), AgentMode{},
                                  "/nonexistent/config.toml", true);
  app.screen = screen;
  return app;
}

// Text row `line` of the screen (terminal row line + 1), without the left border.
std::string line_text(const Frame& frame, uint16_t line) {
  // Row 0 is the top border, hence line + 1. The left border "│" is three bytes in UTF-8, so
  // substr(3) drops exactly that character.
  return frame.buffer.row_text(static_cast<uint16_t>(line + 1)).substr(3);
}

Frame drawn(const AppState& app, uint16_t width = 100, uint16_t height = 30) {
  Frame frame(width, height);
  render(frame, app);
  return frame;
}

TEST(ConsoleRender, ViewForTheState) {
  struct Case {
    uint8_t screen;
    bool with_status;
    bool with_summary;
    std::string row1;  // the first text row, inside the border
  };
  // Screens 1 to 4 show a waiting placeholder without status data, and screen 2 does so even with
  // an orchestrator summary. Screen 6 needs a status snapshot and screen 8 needs a summary.
  // Screens 0, 5 and 7 draw their titles with neither.
  const std::vector<Case> cases = {
      {0, false, false, "                          KORVEN – CORE CONSOLE"},
      {1, false, false, "Waiting for metrics from korven-core daemon..."},
      {2, false, true, "Waiting for GPU/power data from korven-core daemon..."},
      {3, false, false, "Waiting for network/disk data from korven-core daemon..."},
      {4, false, false, "Waiting for efficiency metrics from korven-core daemon..."},
      {5, false, false, "                         KORVEN – METRICS PROFILES"},
      {6, false, false, "Waiting for agent status from korven-core daemon..."},
      {6, true, false, "                       KORVEN – AGENT STATUS & LOGS"},
      {7, false, false, "                    KORVEN – CONNECT TO KORVEN-SERVER"},
      {8, true, false, "Orchestrator disabled or unreachable (Enable with --enable-orchestrator)"},
      {8, false, true, "                       KORVEN – ORCHESTRATOR STATUS"},
  };
  for (const auto& c : cases) {
    AppState app = standalone(c.screen);
    if (c.with_status) app.status = agent_core::status::StatusSnapshot{};
    if (c.with_summary) app.orchestrator = korven_orchestrator::PubMetrics{};
    const Frame frame = drawn(app);
    EXPECT_EQ(line_text(frame, 0).substr(0, c.row1.size()), c.row1) << "screen " << int(c.screen);
  }
}

TEST(ConsoleRender, ManagedScreenWhateverTheNumberAndNoInfoBox) {
  AgentMode mode;
  mode.managed = ManagedMode{"vigil:7000", std::nullopt, std::nullopt, std::nullopt, "DEGRADED"};
  // In managed mode the managed view replaces every screen number, the message is not shown and no
  // cursor is set.
  for (uint8_t screen : {0, 3, 7}) {
    AppState app = AppState::create(agent_core::config::AgentConfig::defaults(), mode, "/x", true);
    app.screen = screen;
    app.message = "hidden";
    const Frame frame = drawn(app);
    EXPECT_NE(line_text(frame, 0).find("MANAGED BY KORVEN-SERVER"), std::string::npos);
    EXPECT_EQ(frame.buffer.row_text(28).find("Info"), std::string::npos);
    EXPECT_FALSE(frame.cursor);
  }
}

TEST(ConsoleRender, CursorPositions) {
  AppState menu = standalone(0);
  EXPECT_EQ(drawn(menu).cursor, (CursorPos{50, 16}));

  AppState app = standalone(7);
  // The empty address field puts the cursor at column 59, and "abc" moves it 3 columns to 62. The
  // token field starts at 60 on row 7.
  EXPECT_EQ(drawn(app).cursor, (CursorPos{59, 6}));
  app.server_input = "abc";
  EXPECT_EQ(drawn(app).cursor, (CursorPos{62, 6}));
  app.active_field = 1;
  EXPECT_EQ(drawn(app).cursor, (CursorPos{60, 7}));
  app.token_input = "sé";  // two characters, two mask cells
  // The token is masked one cell per character rather than per byte or per column.
  EXPECT_EQ(drawn(app).cursor, (CursorPos{62, 7}));
  app.token_input = "鍵";  // a wide character is still one mask character
  EXPECT_EQ(drawn(app).cursor, (CursorPos{61, 7}));
  app.active_field = 0;
  app.server_input = "ノード:9100";  // the address cursor counts columns
  // Here the cursor moves by display columns: three double-width characters plus ":9100" give 6 +
  // 5 = 11 columns.
  EXPECT_EQ(drawn(app).cursor, (CursorPos{59 + 11, 6}));
  // At width 91 the field is padded to 30 columns (11 of text plus 19 blanks), followed by one
  // blank and the right border.
  EXPECT_EQ(line_text(drawn(app, 91), 5),
            "   Server address (host:port)  . . . . . . . . . . . . .  ノード:9100" +
                std::string(19 + 1, ' ') + "│");  // padded to 30 columns, then the last blank
  app.active_field = 1;
  app.token_input = "sé";
  // The token field starts one column later than the address field, so its 30 columns ("**" plus
  // 28 blanks) run straight to the border.
  const std::string token_row =
      "   Join token (optional)  . . . . . . . . . . . . . . . .  **" + std::string(28, ' ') + "│";
  EXPECT_EQ(line_text(drawn(app, 91), 6), token_row);

  for (uint8_t screen : {5, 8}) {
    AppState other = standalone(screen);
    other.orchestrator = korven_orchestrator::PubMetrics{};
    EXPECT_FALSE(drawn(other).cursor) << int(screen);
  }
}

TEST(ConsoleRender, InfoBoxOverEveryStandaloneView) {
  for (uint8_t screen : {0, 1, 5}) {
    AppState app = standalone(screen);
    app.message = "Node info refreshed";
    // On a 40-column screen the box spans columns 2 to 37. It is 36 wide with 34 columns inside,
    // which is the width of the rows checked below.
    const Frame frame = drawn(app, 40, 10);
    // The two columns beside the box still show the screen under it, and the screen's bottom
    // border stays whole.
    EXPECT_NE(frame.buffer.row_text(6).find("┌Info──────────────────────────────┐"),
              std::string::npos);
    EXPECT_NE(frame.buffer.row_text(7).find("│Node info refreshed               │"),
              std::string::npos);
    EXPECT_NE(frame.buffer.row_text(8).find("└──────────────────────────────────┘"),
              std::string::npos);
    EXPECT_EQ(frame.buffer.row_text(9), "└──────────────────────────────────────┘");
  }
}

TEST(ConsoleRender, OrchestratorSummaryRows) {
  AppState app = standalone(8);
  korven_orchestrator::PubMetrics summary;
  summary.device_count = 1;
  summary.pending_tasks = 2;
  korven_orchestrator::Device d;
  d.id = "gpu-a";
  d.mem_gb = 79.96;
  d.current_load = 0.5;
  summary.devices.push_back(d);
  app.orchestrator = summary;
  // 79.96 GB is printed with one decimal as 80.0, and a load of 0.5 is printed as 50.0%.
  const Frame plain = drawn(app);
  EXPECT_EQ(
      line_text(plain, 5).substr(
          0, std::string_view("     Pending Tasks  . . . . . . . . . . . . . . . . . :  2").size()),
      "     Pending Tasks  . . . . . . . . . . . . . . . . . :  2");
  EXPECT_EQ(
      line_text(plain, 6).substr(
          0, std::string_view(
                 "     Auth / Exposure  . . . . . . . . . . . . . . . . :  No token (local-only)")
                 .size()),
      "     Auth / Exposure  . . . . . . . . . . . . . . . . :  No token (local-only)");
  EXPECT_EQ(line_text(plain, 10).substr(0, 41), "     1. gpu-a (Mem: 80.0 GB, Load: 50.0%)");

  agent_core::config::OrchestratorConfig section;
  section.token = "secret";
  section.allow_public = true;
  app.config.orchestrator = section;
  app.orchestrator = korven_orchestrator::PubMetrics{};
  // A token and allow_public change the auth rows. The width of 140 keeps the longer rows from
  // being cut.
  const Frame guarded = drawn(app, 140);
  EXPECT_NE(line_text(guarded, 6).find("Bearer token REQUIRED"), std::string::npos);
  EXPECT_NE(line_text(guarded, 7).find("Public listener allowed (ensure token set)"),
            std::string::npos);
  // An empty device list is replaced by a single "(no devices registered)" row.
  EXPECT_NE(line_text(guarded, 10).find("     (no devices registered)"), std::string::npos);
}

TEST(ConsoleRender, EveryRowFillsTheTerminalWidthAtAnySize) {
  agent_core::status::StatusSnapshot st;
  st.gpus.emplace_back();
  st.last_errors.push_back({"gpu", "日本語 error", 1});
  for (uint8_t screen = 0; screen <= 8; ++screen) {
    for (auto [w, h] :
         {std::pair{0, 0}, {1, 1}, {2, 2}, {3, 7}, {4, 1}, {10, 3}, {11, 4}, {5, 30}, {40, 40}}) {
      AppState app = standalone(screen);
      app.status = st;
      app.orchestrator = korven_orchestrator::PubMetrics{};
      app.message = "日本語, a message wider than most of these terminals";
      app.server_input = "ホスト:1";
      const Frame frame = drawn(app, static_cast<uint16_t>(w), static_cast<uint16_t>(h));
      for (uint16_t y = 0; y < frame.buffer.height(); ++y)
        EXPECT_EQ(display_width(frame.buffer.row_text(y)), static_cast<size_t>(w))
            << "screen " << int(screen) << " at " << w << "x" << h << " row " << y;
    }
  }
}

}  // namespace
