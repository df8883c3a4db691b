/*
 * Implements the cell grid: set_string splits text into code points, measures each with
 * column_width and writes them through put. A double-width character takes its own cell plus an
 * empty-symbol cell to its right. put and set_string repair the neighbouring cells so that no half
 * of such a pair is left behind.
 */
#include "console/cell_buffer.hpp"

#include <algorithm>

#include "console/char_width.hpp"
#include "terminal_text.hpp"
#include "text/utf8.hpp"

namespace korven_core::console {

Rect Rect::inner() const {
  // Example: a rect at (3,4) sized 1x5 has width under 2, so the result is the empty rect at
  // (4,5). A zero-size rect stays where it is.
  if (width < 2 || height < 2)
    return Rect{static_cast<uint16_t>(x + std::min<uint16_t>(width, 1)),
                static_cast<uint16_t>(y + std::min<uint16_t>(height, 1)), 0, 0};
  return Rect{static_cast<uint16_t>(x + 1), static_cast<uint16_t>(y + 1),
              static_cast<uint16_t>(width - 2), static_cast<uint16_t>(height - 2)};
}

Buffer::Buffer(uint16_t width, uint16_t height)
    : width_(width), height_(height), cells_(static_cast<size_t>(width) * height) {}

const Cell& Buffer::at(uint16_t x, uint16_t y) const {
  return cells_.at(static_cast<size_t>(y) * width_ + x);
}
Cell& Buffer::at(uint16_t x, uint16_t y) {
  return cells_.at(static_cast<size_t>(y) * width_ + x);
}

void Buffer::put(uint16_t x, uint16_t y, std::string symbol, Style style) {
  Cell& cell = at(x, y);
  // An empty symbol here marks the right half of a wide character at x-1, so that left half is
  // blanked first.
  if (cell.symbol.empty() && x > 0) at(x - 1, y).symbol = " ";
  // An empty cell to the right means this cell began a wide character; its orphaned right half
  // becomes a blank.
  if (x + 1 < width_ && at(x + 1, y).symbol.empty()) at(x + 1, y).symbol = " ";
  cell.symbol = std::move(symbol);
  cell.style = style;
}

uint16_t Buffer::set_string(uint16_t x, uint16_t y, std::string_view text, Style style,
                            uint16_t limit_x) {
  const uint16_t end = std::min(limit_x, width_);
  if (y >= height_) return x;
  const uint16_t first = x;
  for (auto& cp : agent_core::text::split_code_points(text)) {
    // Control characters would move the real cursor; draw them as blanks.
    if (is_control_character(cp)) cp = " ";
    const int width = column_width(cp);
    if (width == 0) {
      // Joins the character before it; dropped at the start, where it has none.
      if (x > first && x <= end) {
        uint16_t base = static_cast<uint16_t>(x - 1);
        // If the previous column is a wide character's right half, the mark joins its left half
        // one column further back.
        if (at(base, y).symbol.empty() && base > first) --base;
        at(base, y).symbol += cp;
      }
      continue;
    }
    if (x >= end) break;
    // A wide character needs both x and x+1 below end. With end 10 and x 9 only a blank fits, and
    // writing stops.
    if (width == 2 && x + 1 >= end) {
      put(x, y, " ", style);
      ++x;
      break;
    }
    put(x, y, std::move(cp), style);
    if (width == 2) {
      Cell& right = at(static_cast<uint16_t>(x + 1), y);
      // An empty cell at x+2 was the right half of a wide character at x+1, which this one
      // overwrites, so it is blanked.
      if (x + 2 < width_ && at(static_cast<uint16_t>(x + 2), y).symbol.empty())
        at(static_cast<uint16_t>(x + 2), y).symbol = " ";
      right.symbol.clear();
      right.style = style;
    }
    x = static_cast<uint16_t>(x + width);
  }
  return x;
}

void Buffer::set_style(Rect r, Style style) {
  for (uint32_t y = r.y; y < static_cast<uint32_t>(r.y) + r.height; ++y)
    for (uint32_t x = r.x; x < static_cast<uint32_t>(r.x) + r.width; ++x)
      if (contains(static_cast<uint16_t>(x), static_cast<uint16_t>(y)))
        at(static_cast<uint16_t>(x), static_cast<uint16_t>(y)).style = style;
}

std::string Buffer::row_text(uint16_t y) const {
  std::string out;
  for (uint16_t x = 0; x < width_; ++x) out += at(x, y).symbol;
  return out;
}

}  // namespace korven_core::console
