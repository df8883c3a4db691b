#pragma once
// An off-screen grid of styled cells: every screen draws here, the terminal driver only copies it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korven_core::console {

enum class Color : uint8_t { Default, Black, Green, Yellow, Red, Cyan, White };

struct Style {
  Color fg = Color::Default;
  Color bg = Color::Default;
  bool bold = false;
  bool operator==(const Style&) const = default;
};

struct Rect {
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  // The rectangle without its outer ring of cells (empty when too small).
  Rect inner() const;
  bool operator==(const Rect&) const = default;
};

struct Cell {
  // One character in UTF-8: a code point and the combining marks after it. Empty in the cell
  // right of a double-width character, which covers both.
  std::string symbol = " ";
  Style style;
  bool operator==(const Cell&) const = default;
};

class Buffer {
 public:
  Buffer(uint16_t width, uint16_t height);

  Rect area() const { return Rect{0, 0, width_, height_}; }
  uint16_t width() const { return width_; }
  uint16_t height() const { return height_; }

  const Cell& at(uint16_t x, uint16_t y) const;
  Cell& at(uint16_t x, uint16_t y);

  // Writes text from (x, y), a character per column (two for a wide one; a combining mark joins
  // the character before it), cut at `limit_x` (exclusive) and at the buffer's edge; a wide
  // character that does not fit is drawn as a blank. Returns the column after the last one
  // written.
  uint16_t set_string(uint16_t x, uint16_t y, std::string_view text, Style style,
                      uint16_t limit_x = UINT16_MAX);
  void set_style(Rect r, Style style);

  // The symbols of one row joined, for tests and for the driver.
  std::string row_text(uint16_t y) const;

 private:
  bool contains(uint16_t x, uint16_t y) const { return x < width_ && y < height_; }
  // Sets one cell, blanking what is left of a wide character it cuts in half.
  void put(uint16_t x, uint16_t y, std::string symbol, Style style);
  uint16_t width_;
  uint16_t height_;
  std::vector<Cell> cells_;
};

}  // namespace korven_core::console
