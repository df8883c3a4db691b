#include <gtest/gtest.h>

#include <cmath>

#include "console/cell_buffer.hpp"
#include "console/node_summary.hpp"
#include "console/widgets.hpp"
#include "support/buffer_rows.hpp"

namespace {

using namespace korven_core::console;

using korven_test::rows;

TEST(HumanBytes, Thresholds) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KiB"},
      {1600, "2 KiB"},
      {1048575, "1024 KiB"},
      {1048576, "1.0 MiB"},
      {1572864, "1.5 MiB"},
      {1ULL << 30, "1.0 GiB"},
      {1ULL << 40, "1.0 TiB"},
      {UINT64_MAX, "16777216.0 TiB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(human_bytes(n), text) << n;
}

AppState with_status(agent_core::status::StatusSnapshot st) {
  AppState app;
  app.status = std::move(st);
  return app;
}

TEST(NodeSummary, DefaultsWithoutSnapshot) {
  AppState app;
  const auto s = NodeSummary::from_status(app);
  EXPECT_EQ(s.node, "gpu-node-01");
  EXPECT_EQ(s.region, "local");
  EXPECT_EQ(s.gpu_vram_total, "0 GiB");
  EXPECT_EQ(s.net_drops, "0");
  EXPECT_EQ(s.uptime, "n/a");
  EXPECT_EQ(s.load_1m, "n/a");
  EXPECT_EQ(s.power_draw, "n/a");
  EXPECT_EQ(s.gpu_count, 0u);
  // The power envelope comes from the configuration, but only once a snapshot is held.
  app.config.node_power_envelope_watts = 2400.4;
  EXPECT_EQ(NodeSummary::from_status(app).power_limit, "n/a");
  app.status = agent_core::status::StatusSnapshot{};
  EXPECT_EQ(NodeSummary::from_status(app).power_limit, "2400 W");
}

TEST(NodeSummary, Uptime) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {59, "0m"}, {3600, "1h 0m"}, {86400 + 3600 + 61, "1d 1h 1m"}, {3599, "59m"}};
  for (const auto& [secs, text] : cases) {
    agent_core::status::StatusSnapshot st;
    st.uptime_seconds = secs;
    EXPECT_EQ(NodeSummary::from_status(with_status(st)).uptime, text) << secs;
  }
}

TEST(NodeSummary, MemoryNeedsAllThreeAndNetworkNeedsNic) {
  agent_core::status::StatusSnapshot st;
  st.mem_total_bytes = 1ULL << 30;
  st.mem_used_bytes = 1ULL << 29;
  st.net_rx_bytes_per_sec = 2048.0;
  auto s = NodeSummary::from_status(with_status(st));
  EXPECT_EQ(s.mem_total, "n/a");
  EXPECT_EQ(s.mem_used, "n/a");
  EXPECT_EQ(s.mem_free, "n/a");
  EXPECT_EQ(s.net_rx, "n/a");
  EXPECT_EQ(s.load_1m, "0.0");

  st.mem_free_bytes = 1ULL << 29;
  st.primary_nic = "eth1";
  s = NodeSummary::from_status(with_status(st));
  EXPECT_EQ(s.mem_total, "1.0 GiB");
  EXPECT_EQ(s.mem_free, "512.0 MiB");
  EXPECT_EQ(s.net_rx, "2 KiB/s (eth1)");
  EXPECT_EQ(s.net_tx, "n/a");
  EXPECT_EQ(s.net_drops, "0");

  // Rates that are not sensible byte counts clamp instead of wrapping.
  st.net_rx_bytes_per_sec = -5.0;
  st.net_tx_bytes_per_sec = std::nan("");
  st.net_drops_per_sec = 0.25;
  s = NodeSummary::from_status(with_status(st));
  EXPECT_EQ(s.net_rx, "0 B/s (eth1)");
  EXPECT_EQ(s.net_tx, "0 B/s");
  EXPECT_EQ(s.net_drops, "0.2");
}

TEST(NodeSummary, PowerGpuAveragesAndTokens) {
  agent_core::status::StatusSnapshot st;
  agent_core::status::GpuStatus a, b;
  a.power_watts = 300.0;
  a.util_percent = 80.0;
  a.memory_total_bytes = 80.0 * (1ULL << 30);
  b.power_watts = 100.0;
  st.gpus = {a, b};
  st.cpu_package_power_watts = {{"package-0", 50.0}};
  st.app_tokens_per_sec = 1000.0;
  st.app_tokens_per_watt = 2.345;
  st.cpu_temperatures = {{"Package id 0", 61.6}, {"System Ambient Temp", 24.4}, {"Exhaust", 40.0}};
  auto s = NodeSummary::from_status(with_status(st));
  EXPECT_EQ(s.power_draw, "~250.0 W");
  EXPECT_EQ(s.gpu_avg_util, "40 %");
  EXPECT_EQ(s.gpu_avg_power, "200 W/GPU");
  EXPECT_EQ(s.gpu_vram_total, "80 GiB");
  EXPECT_EQ(s.gpu_count, 2u);
  EXPECT_EQ(s.tokens_per_watt, "n/a");
  EXPECT_EQ(s.tokens_per_joule, "2.35");
  EXPECT_EQ(s.temp_inlet, "24 C");
  EXPECT_EQ(s.temp_exhaust, "40 C");
  EXPECT_EQ(s.cpu_hotspot, "62 C");

  st.node_power_watts = 812.25;
  st.gpus.clear();
  s = NodeSummary::from_status(with_status(st));
  EXPECT_EQ(s.power_draw, "812.2 W");
  EXPECT_EQ(s.tokens_per_watt, "2.35");
  EXPECT_EQ(s.gpu_vram_total, "0 GiB");
  EXPECT_EQ(s.gpu_avg_util, "n/a");
}

TEST(NodeSummary, DeadSensorsAreNoReading) {
  const double nan = std::nan("");
  agent_core::status::StatusSnapshot st;
  st.cpu_temperatures = {{"Inlet 1", nan}, {"CPU", nan}, {"INLET 2", 25.0}, {"EXHAUST", 31.5}};
  // A package reading lost in transit counts as 0 in the estimate, like a GPU without power.
  st.cpu_package_power_watts = {{"package-0", nan}, {"package-1", 50.0}};
  auto s = NodeSummary::from_status(with_status(st));
  EXPECT_EQ(s.temp_inlet, "25 C");
  EXPECT_EQ(s.temp_exhaust, "32 C");
  EXPECT_EQ(s.cpu_hotspot, "32 C");
  EXPECT_EQ(s.power_draw, "~25.0 W");

  st.cpu_temperatures = {{"Ambient", nan}};
  st.cpu_package_power_watts.clear();
  st.app_tokens_per_sec = 10.0;  // without tokens per watt nothing is shown
  s = NodeSummary::from_status(with_status(st));
  EXPECT_EQ(s.temp_inlet, "n/a");
  EXPECT_EQ(s.cpu_hotspot, "n/a");
  EXPECT_EQ(s.power_draw, "n/a");
  EXPECT_EQ(s.tokens_per_joule, "n/a");
}

TEST(Wrap, BreaksAtBlanksKeepsLeadingBlanksAndSplitsLongWords) {
  struct Case {
    std::string line;
    uint16_t width;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"", 5, {""}},
      {"abc", 5, {"abc"}},
      {"hello world", 5, {"hello", "world"}},
      {"hello world", 8, {"hello", "world"}},
      {"  ab cd", 5, {"  ab", "cd"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"a ── b", 4, {"a ──", "b"}},
      {"     abcdef", 4, {"    ", " abc", "def"}},
      // A word that fits a row is not broken after the blanks that begin the line.
      {"  abcd ef", 5, {"  ", "abcd", "ef"}},
      {"     abcd", 4, {"    ", " ", "abcd"}},
      {"                        Brightwaterlund AB – KORVEN-Core                ",
       38,
       {"                        ", "Brightwaterlund AB – KORVEN-Core"}},
      // A word wider than a row is broken where the row has room.
      {"  abcdefg", 5, {"  abc", "defg"}},
      // Wide characters take two columns; a combining mark none, and stays with its letter.
      {"日本語 ab", 6, {"日本語", "ab"}},
      {"日本語", 5, {"日本", "語"}},
      {"日本", 1, {"日", "本"}},
      {"e\u0301e\u0301e\u0301", 2, {"e\u0301e\u0301", "e\u0301"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_line(c.line, c.width), c.rows) << c.line;
}

TEST(Widgets, BlockParagraphAndClear) {
  Buffer buf(8, 5);
  const Rect inner = render_block(buf, buf.area(), Style{}, "Info");
  EXPECT_EQ(inner, (Rect{1, 1, 6, 3}));
  render_paragraph(buf, inner, {"one two three", "x"}, Style{Color::Green, Color::Black, true});
  EXPECT_EQ(rows(buf),
            (std::vector<std::string>{"┌Info──┐", "│one   │", "│two   │", "│three │", "└──────┘"}));
  EXPECT_EQ(buf.at(5, 1).style, (Style{Color::Green, Color::Black, true}));
  EXPECT_EQ(buf.at(0, 1).style, Style{});

  render_clear(buf, Rect{1, 1, 3, 10});
  EXPECT_EQ(buf.row_text(2), "│      │");
  EXPECT_EQ(buf.row_text(4), "└   ───┘");
}

TEST(Buffer, CutsAtEdgesAndNeutralisesControlsAndBadBytes) {
  Buffer buf(4, 1);
  EXPECT_EQ(buf.set_string(1, 0, "a\x1b\xffzz", Style{}), 4);
  EXPECT_EQ(buf.row_text(0), " a \xEF\xBF\xBD");
  buf.set_string(0, 5, "ignored", Style{});
  Buffer empty(0, 0);
  render_block(empty, empty.area(), Style{}, "t");
  render_paragraph(empty, empty.area(), {"x"}, Style{});
  EXPECT_EQ(empty.width(), 0);
}

// Text from the agent cannot drive the terminal: every control character in it is a blank, the
// C1 ones (CSI among them) and the line and paragraph separators as well as C0 and DEL, while
// their neighbours in the code table are drawn.
TEST(Buffer, BlanksEveryControlCharacter) {
  struct Case {
    const char* what;
    std::string text;
    std::string row;
  };
  const std::vector<Case> cases = {
      {"BEL",
       "a\x07"
       "b",
       "a b"},
      {"ESC",
       "a\x1b"
       "b",
       "a b"},
      {"DEL",
       "a\x7f"
       "b",
       "a b"},
      {"the first C1",
       "a\xc2\x80"
       "b",
       "a b"},
      {"NEL",
       "a\xc2\x85"
       "b",
       "a b"},
      {"CSI",
       "a\xc2\x9b"
       "b",
       "a b"},
      {"the last C1",
       "a\xc2\x9f"
       "b",
       "a b"},
      {"LINE SEPARATOR",
       "a\xe2\x80\xa8"
       "b",
       "a b"},
      {"PARAGRAPH SEPARATOR",
       "a\xe2\x80\xa9"
       "b",
       "a b"},
      {"NO-BREAK SPACE",
       "a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
      {"HYPHENATION POINT",
       "a\xe2\x80\xa7"
       "b",
       "a\xe2\x80\xa7"
       "b"},
      {"NARROW NO-BREAK SPACE",
       "a\xe2\x80\xaf"
       "b",
       "a\xe2\x80\xaf"
       "b"},
  };
  for (const auto& c : cases) {
    Buffer buf(3, 1);
    EXPECT_EQ(buf.set_string(0, 0, c.text, Style{}), 3) << c.what;
    EXPECT_EQ(buf.row_text(0), c.row) << c.what;
  }
}

TEST(Buffer, WideCharactersAndCombiningMarks) {
  struct Case {
    uint16_t width;
    std::string before;  // written first, from column 0
    uint16_t x;
    std::string text;
    uint16_t returned;
    std::string row;
  };
  const std::vector<Case> cases = {
      {6, "", 0, "日本ab", 6, "日本ab"},
      // A wide character that does not fit at the edge is a blank.
      {5, "", 2, "日本", 5, "  日 "},
      {6, "", 0, "e\u0301x", 2, "e\u0301x    "},
      // A mark at the start has nothing to join and is dropped.
      {4, "", 0, "\u0301ab", 2, "ab  "},
      // Writing over either half of a wide character blanks the other half.
      {4, "日本", 1, "x", 2, " x本"},
      {4, "日本", 2, "y", 3, "日y "},
      {4, "ab日", 1, "本", 3, "a本 "},
  };
  for (const auto& c : cases) {
    Buffer buf(c.width, 1);
    buf.set_string(0, 0, c.before, Style{});
    EXPECT_EQ(buf.set_string(c.x, 0, c.text, Style{}), c.returned) << c.text;
    EXPECT_EQ(buf.row_text(0), c.row) << c.before << " then " << c.text;
  }
  // A clear that cuts a wide character leaves no half behind.
  Buffer buf(6, 1);
  buf.set_string(0, 0, "日本語", Style{});
  render_clear(buf, Rect{1, 0, 2, 1});
  EXPECT_EQ(buf.row_text(0), "    語");
}

}  // namespace
