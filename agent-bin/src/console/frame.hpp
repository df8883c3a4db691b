#pragma once
// The frame every view shares: the bordered screen, the placeholder, the message box; and the
// line lists of the menu and the managed screen.
#include <string>
#include <vector>

#include "console/cell_buffer.hpp"
#include "console/console.hpp"

namespace korven_core::console {

// One screen: a block over the whole area with the lines word-wrapped inside.
void render_screen(Buffer& buf, Rect area, const std::vector<std::string>& lines, bool no_color);
void render_placeholder(Buffer& buf, Rect area, bool no_color, const std::string& text);
// The Info box over the bottom of the screen, inside its border, the message wrapped in it.
void render_message(Buffer& buf, Rect area, const std::string& message, bool no_color);

std::vector<std::string> menu_lines();
std::vector<std::string> managed_lines(const ManagedMode& mode);

}  // namespace korven_core::console
