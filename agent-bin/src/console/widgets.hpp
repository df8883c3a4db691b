#pragma once
// The three drawing pieces the screens are built from: clear, bordered block, wrapped paragraph.
#include <string>
#include <vector>

#include "console/cell_buffer.hpp"

namespace korven_core::console {

// Blanks every cell of the rectangle with the default style.
void render_clear(Buffer& buf, Rect area);

// A border of single lines on all four sides; the title, when not empty, sits at the left of the
// top border. Returns the inside of the border.
Rect render_block(Buffer& buf, Rect area, Style border_style, const std::string& title = {},
                  Style title_style = {});

// Breaks one line into rows of at most `width` columns: at blanks where it can, inside a word
// wider than a row. The blanks at a break point are dropped; leading blanks are kept.
std::vector<std::string> wrap_line(const std::string& line, uint16_t width);

// Fills the area with `style`, then draws the lines from its top row, each wrapped at the area's
// width; rows below the area are not drawn.
void render_paragraph(Buffer& buf, Rect area, const std::vector<std::string>& lines, Style style);

}  // namespace korven_core::console
