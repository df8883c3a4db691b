#pragma once
// Column padding for the screens' fixed-width lines. Width counts code points, as the cell
// buffer draws one code point per column; padding never cuts a longer text.
#include <cstddef>
#include <string>
#include <string_view>

#include "console/cell_buffer.hpp"

namespace korven_core::console {

inline size_t display_width(std::string_view text) {
  return split_code_points(text).size();
}

// Left-aligned: blanks added on the right up to `columns`.
inline std::string pad_right(std::string text, size_t columns) {
  const size_t width = display_width(text);
  if (width < columns) text.append(columns - width, ' ');
  return text;
}

// Right-aligned: blanks added on the left up to `columns`.
inline std::string pad_left(std::string text, size_t columns) {
  const size_t width = display_width(text);
  if (width < columns) text.insert(0, columns - width, ' ');
  return text;
}

}  // namespace korven_core::console
