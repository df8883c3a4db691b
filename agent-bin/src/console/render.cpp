/*
 * Draws one console view into a Frame from the AppState alone. render first clears the cursor. It
 * then draws either the managed-mode screen or hands off to render_standalone, which picks the
 * view by app.screen: the menu, a placeholder when the data a screen reads is absent, or that
 * screen's line builder. Only the menu and the connect screen set a cursor, so every other path
 * leaves it empty. The message box is drawn last, over a standalone view, and never in managed
 * mode.
 */
#include "console/render.hpp"

#include <algorithm>

#include "console/control_screens.hpp"
#include "console/data_screens.hpp"
#include "console/frame.hpp"

namespace korven_core::console {

namespace {

// The sum is taken in 32 bits so a coordinate near the top of uint16_t cannot wrap: 65530 plus 50
// gives 65535, not 44.
uint16_t saturating_add(uint32_t a, uint32_t b) {
  return static_cast<uint16_t>(std::min<uint32_t>(a + b, UINT16_MAX));
}

const char* placeholder_text(uint8_t screen) {
  switch (screen) {
    case 1:
      return "Waiting for metrics from korven-core daemon...";
    case 2:
      return "Waiting for GPU/power data from korven-core daemon...";
    case 3:
      return "Waiting for network/disk data from korven-core daemon...";
    case 4:
      return "Waiting for efficiency metrics from korven-core daemon...";
    case 6:
      return "Waiting for agent status from korven-core daemon...";
    default:
      // Reached only for screen 8, the sole screen with a placeholder outside the cases above.
      return "Orchestrator disabled or unreachable (Enable with --enable-orchestrator)";
  }
}

// These screens read app.status, which render_standalone dereferences, so they must not be drawn
// while it is empty.
bool needs_status(uint8_t screen) {
  return (screen >= 1 && screen <= 4) || screen == 6;
}

void render_standalone(Frame& frame, const AppState& app) {
  Buffer& buf = frame.buffer;
  const Rect area = frame.area();
  const uint8_t screen = app.screen;
  if (screen == 0) {
    render_screen(buf, area, menu_lines(), app.no_color);
    frame.cursor = CursorPos{saturating_add(area.x, 50), saturating_add(area.y, 16)};
    return;
  }
  // Screen 8 reads app.orchestrator in the same way, so the placeholder is drawn instead of a view
  // over missing data.
  if ((needs_status(screen) && !app.status) || (screen == 8 && !app.orchestrator)) {
    render_placeholder(buf, area, app.no_color, placeholder_text(screen));
    return;
  }
  switch (screen) {
    case 5:
      render_screen(buf, area, profiles_lines(app), app.no_color);
      return;
    case 6:
      // app.status is present here, because an empty one sends screen 6 to the placeholder above.
      render_screen(buf, area, agent_status_lines(*app.status), app.no_color);
      return;
    case 7: {
      render_screen(buf, area, connect_lines(app), app.no_color);
      const ConnectCursor c = connect_cursor(app);
      // Both coordinates go through saturating_add, so a large column or row stays at 65535
      // instead of wrapping.
      frame.cursor = CursorPos{saturating_add(area.x, 1 + c.column), saturating_add(area.y, c.row)};
      return;
    }
    case 8:
      render_screen(buf, area, orchestrator_lines(app), app.no_color);
      return;
    default:
      // Covers screens 1 to 4 and any number above 8, all drawn by data_screen_lines.
      render_screen(buf, area, data_screen_lines(app), app.no_color);
      return;
  }
}

}  // namespace

void render(Frame& frame, const AppState& app) {
  // Resetting first keeps a cursor from the previous frame out of a view that sets none.
  frame.cursor.reset();
  if (app.mode.is_managed()) {
    render_screen(frame.buffer, frame.area(), managed_lines(*app.mode.managed), app.no_color);
    return;
  }
  render_standalone(frame, app);
  // Drawn after the view so the message box overwrites the cells beneath it.
  if (app.message) render_message(frame.buffer, frame.area(), *app.message, app.no_color);
}

}  // namespace korven_core::console
