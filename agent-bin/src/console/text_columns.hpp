#pragma once
// Column padding for the screens' fixed-width lines. Width counts terminal columns as the cell
// buffer lays them out (wide characters two, combining marks none); padding never cuts.
#include <cstddef>
#include <string>
#include <string_view>

#include "console/char_width.hpp"
#include "text/utf8.hpp"

namespace korven_core::console {

inline size_t display_width(std::string_view text) {
  size_t width = 0;
  for (const auto& cp : agent_core::text::split_code_points(text)) width += column_width(cp);
  return width;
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
