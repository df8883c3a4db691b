#include "console/widgets.hpp"

#include <algorithm>

#include "console/char_width.hpp"
#include "text/utf8.hpp"

namespace korven_core::console {

void render_clear(Buffer& buf, Rect area) {
  const uint32_t right =
      std::min<uint32_t>(static_cast<uint32_t>(area.x) + area.width, buf.width());
  for (uint32_t y = area.y; y < static_cast<uint32_t>(area.y) + area.height && y < buf.height();
       ++y) {
    const auto row = static_cast<uint16_t>(y);
    if (area.x >= right) break;
    // A wide character cut by either edge loses its other half too.
    if (area.x > 0 && buf.at(area.x, row).symbol.empty()) buf.at(area.x - 1, row).symbol = " ";
    if (right < buf.width() && buf.at(static_cast<uint16_t>(right), row).symbol.empty())
      buf.at(static_cast<uint16_t>(right), row).symbol = " ";
    for (uint32_t x = area.x; x < right; ++x) buf.at(static_cast<uint16_t>(x), row) = Cell{};
  }
}

Rect render_block(Buffer& buf, Rect area, Style border_style, const std::string& title,
                  Style title_style) {
  if (area.width == 0 || area.height == 0) return area.inner();
  const uint32_t right = static_cast<uint32_t>(area.x) + area.width - 1;
  const uint32_t bottom = static_cast<uint32_t>(area.y) + area.height - 1;
  auto put = [&](uint32_t x, uint32_t y, const char* s) {
    if (x < buf.width() && y < buf.height())
      buf.set_string(static_cast<uint16_t>(x), static_cast<uint16_t>(y), s, border_style);
  };
  for (uint32_t x = area.x; x <= right; ++x) {
    put(x, area.y, "─");
    put(x, bottom, "─");
  }
  for (uint32_t y = area.y; y <= bottom; ++y) {
    put(area.x, y, "│");
    put(right, y, "│");
  }
  if (area.width >= 2 && area.height >= 2) {
    put(area.x, area.y, "┌");
    put(right, area.y, "┐");
    put(area.x, bottom, "└");
    put(right, bottom, "┘");
  }
  if (!title.empty() && area.width > 2)
    buf.set_string(static_cast<uint16_t>(area.x + 1), area.y, title, title_style,
                   static_cast<uint16_t>(right));
  return area.inner();
}

std::vector<std::string> wrap_line(const std::string& line, uint16_t width) {
  std::vector<std::string> rows;
  if (width == 0) return rows;
  // Characters with their columns; a combining mark stays with the character before it.
  std::vector<std::string> chars;
  std::vector<int> cols;
  for (auto& cp : agent_core::text::split_code_points(line)) {
    const int w = column_width(cp);
    if (w == 0 && !chars.empty()) {
      chars.back() += cp;
      continue;
    }
    chars.push_back(std::move(cp));
    cols.push_back(w);
  }
  const size_t n = chars.size();
  auto join = [&](size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to; ++i) s += chars[i];
    return s;
  };
  auto word_width = [&](size_t from) {
    int w = 0;
    for (size_t i = from; i < n && chars[i] != " "; ++i) w += cols[i];
    return w;
  };
  if (n == 0) rows.emplace_back();
  size_t start = 0;
  while (start < n) {
    // As many characters as fit; always one, so a wide character in a one-column row moves on.
    size_t end = start;
    for (int used = 0; end < n && used + cols[end] <= width; ++end) used += cols[end];
    if (end == start) ++end;
    if (end == n) {
      rows.push_back(join(start, n));
      break;
    }
    // The last blank that still lets the row fit, with some text before it on this row. With
    // only blanks before it, those begin the line and stay on a row of their own, so that a
    // word that fits a row is not broken; a wider word is broken in any case and uses the room.
    size_t cut = 0;
    bool keep_blanks = false;
    for (size_t i = end + 1; i-- > start;) {
      if (chars[i] != " ") continue;
      size_t j = i;
      while (j > start && chars[j - 1] == " ") --j;
      if (j > start) {
        cut = i;
      } else if (i < end && word_width(i + 1) <= width) {
        cut = i + 1;
        keep_blanks = true;
      }
      break;
    }
    if (cut == 0) {
      rows.push_back(join(start, end));
      start = end;
      continue;
    }
    size_t stop = cut;
    while (!keep_blanks && stop > start && chars[stop - 1] == " ") --stop;
    rows.push_back(join(start, stop));
    start = cut;
    while (start < n && chars[start] == " ") ++start;
  }
  return rows;
}

void render_paragraph(Buffer& buf, Rect area, const std::vector<std::string>& lines, Style style) {
  buf.set_style(area, style);
  uint32_t y = area.y;
  const uint32_t bottom = static_cast<uint32_t>(area.y) + area.height;
  const auto limit = static_cast<uint16_t>(area.x + area.width);
  for (const auto& line : lines) {
    std::vector<std::string> rows = wrap_line(line, area.width);
    for (const auto& row : rows) {
      if (y >= bottom) return;
      buf.set_string(area.x, static_cast<uint16_t>(y), row, style, limit);
      ++y;
    }
  }
}

}  // namespace korven_core::console
