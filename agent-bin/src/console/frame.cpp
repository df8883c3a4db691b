/*
 * Draws the pieces shared by every console view into a cell Buffer, and supplies the fixed line
 * lists of the menu and managed screens. Each render function first draws a bordered block, then
 * writes word-wrapped text into the inner Rect that block returns, so text stays off the border.
 * With no_color, both styles become a default Style, which drops colour and bold.
 */
#include "console/frame.hpp"

#include <algorithm>

#include "console/widgets.hpp"

namespace korven_core::console {

namespace {

// Body text is bold green on black.
Style text_style(bool no_color) {
  return no_color ? Style{} : Style{Color::Green, Color::Black, true};
}
// Borders and titles are bold yellow on black.
Style box_style(bool no_color) {
  return no_color ? Style{} : Style{Color::Yellow, Color::Black, true};
}

}  // namespace

// All lines go into the block's inner area, wrapped to its width.
void render_screen(Buffer& buf, Rect area, const std::vector<std::string>& lines, bool no_color) {
  const Rect inner = render_block(buf, area, text_style(no_color));
  render_paragraph(buf, inner, lines, text_style(no_color));
}

// Clears the area first, so nothing drawn there earlier shows through the box's blank cells. The
// hint line follows `text` after an empty line.
void render_placeholder(Buffer& buf, Rect area, bool no_color, const std::string& text) {
  render_clear(buf, area);
  const Rect inner =
      render_block(buf, area, box_style(no_color), "Awaiting Data", box_style(no_color));
  render_paragraph(buf, inner,
                   {text, "", "Ensure korven-core daemon is running and reachable, then press F5."},
                   text_style(no_color));
}

void render_message(Buffer& buf, Rect area, const std::string& message, bool no_color) {
  Rect box;
  // The box sits two columns in from the area's left edge and is four columns narrower, so its
  // sides stay inside the screen's border. x saturates at UINT16_MAX, and an area 4 or fewer
  // columns wide gives width 0.
  box.x = static_cast<uint16_t>(std::min<uint32_t>(area.x + 2u, UINT16_MAX));
  box.width = static_cast<uint16_t>(area.width > 4 ? area.width - 4 : 0);
  const uint16_t text_width = box.width > 2 ? static_cast<uint16_t>(box.width - 2) : 0;
  // A zero text width leaves nothing to wrap into, so the message counts as one row.
  const size_t text_rows = text_width == 0 ? 1 : wrap_line(message, text_width).size();
  // Inside the screen's border, its own bottom border on the row above the screen's, and as
  // many rows as the wrapped message takes there; a screen too low for that keeps the bottom
  // three rows of the area.
  const uint16_t inside = area.height > 2 ? static_cast<uint16_t>(area.height - 2) : 0;
  // For example, an 80x24 area at 0,0 with a one-row message gives inside 22, height 3 and y =
  // 0+1+19 = 20. The box covers rows 20 to 22, with its bottom border on row 22, just above the
  // screen's border on row 23.
  if (inside >= 3) {
    box.height = static_cast<uint16_t>(std::min<size_t>(text_rows + 2, inside));
    box.y = static_cast<uint16_t>(area.y + 1 + (inside - box.height));
  } else {
    box.height = std::min<uint16_t>(3, area.height);
    box.y = static_cast<uint16_t>(area.y + (area.height > 3 ? area.height - 3 : 0));
  }
  // Clearing the box keeps the screen text beneath it from showing through the message.
  render_clear(buf, box);
  const Rect inner = render_block(buf, box, box_style(no_color), "Info", box_style(no_color));
  render_paragraph(buf, inner, {message}, text_style(no_color));
}

std::vector<std::string> menu_lines() {
  return {
      "                          KORVEN – CORE CONSOLE                         N01",
      "                        Brightwaterlund AB – KORVEN-Core                ",
      "",
      "   Core Mode  . . . . . . . . . . . . . . . :  STANDALONE",
      "   Server (Vigil)  . . . . . . . . . . . .  :  (not connected)",
      "",
      "   Select one of the following options and press Enter:",
      "",
      "     1. KORVEN Overview          (CPU / Memory / Load)",
      "     2. GPU & Power              (GPU, VRAM, watts, thermals)",
      "     3. Network & Disk           (I/O, bandwidth, latency)",
      "     4. Efficiency & MCP Signals (tokens-per-watt, routing scores)",
      "     5. Metrics Profiles         (enable/disable metric sets)",
      "     6. AgentStatus & Logs      (health, errors, config)",
      "     7. Connect to KORVEN-Vigil (attach this KORVEN to a cluster)",
      "     8. KORVEN Orchestrator      (Autonomous features, tasks, devices)",
      "",
      "     Selection . . . . . . . . . . . . . . . . . .  __",
      "",
      "",
      " F3=Exit   F5=Refresh   F9=Node Info   F10=Help   F12=Cancel",
  };
}

// A missing last contact reads "unknown"; otherwise the raw millisecond number is printed as it
// is.
std::vector<std::string> managed_lines(const ManagedMode& m) {
  const std::string contact =
      m.last_contact_unix_ms ? std::to_string(*m.last_contact_unix_ms) : std::string("unknown");
  return {
      "                     KORVEN-AGENT – MANAGED BY KORVEN-SERVER             N01",
      "",
      "   Node Mode  . . . . . . . . . . . . . . . :  MANAGED",
      "   Node ID  . . . . . . . . . . . . . . . . :  " + m.node_id.value_or("unknown"),
      "   Cluster ID  . . . . . . . . . . . . . .  :  " + m.cluster_id.value_or("unknown"),
      "",
      "   KORVEN-Vigil:",
      "     Address . . . . . . . . . . . . . . .  :  " + m.server,
      "     Last contact (UTC) . . . . . . . . . . :  " + contact,
      "     Connection state  . . . . . . . . . .  :  " + m.state,
      "",
      "   Local Monitoring:",
      "     Prometheus endpoint (/metrics)  . . . .:  ENABLED",
      "     OTLP / JSON / file sinks  . . . . . .  :  ENABLED (per config)",
      "",
      "   Local control of metrics profiles, alerts, and throttling",
      "   is disabled while this node is managed by KORVEN-Vigil.",
      "",
      "   To change policies, please use the KORVEN-Vigil console:",
      "",
      "     $ korven-vigil cli   (on the master/server host)",
      "",
      "",
      " F3=Exit   F5=Refresh   F12=Cancel",
  };
}

}  // namespace korven_core::console
