#include "console/widgets.hpp"

namespace korven_core::console {

void render_clear(Buffer& buf, Rect area) {
  for (uint32_t y = area.y; y < static_cast<uint32_t>(area.y) + area.height && y < buf.height();
       ++y)
    for (uint32_t x = area.x; x < static_cast<uint32_t>(area.x) + area.width && x < buf.width();
         ++x)
      buf.at(static_cast<uint16_t>(x), static_cast<uint16_t>(y)) = Cell{};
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
  const auto cps = split_code_points(line);
  auto join = [&](size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to; ++i) s += cps[i];
    return s;
  };
  size_t start = 0;
  if (cps.empty()) rows.emplace_back();
  while (start < cps.size()) {
    if (cps.size() - start <= width) {
      rows.push_back(join(start, cps.size()));
      break;
    }
    // The last blank that still lets the row fit, with some text before it on this row.
    size_t cut = 0;
    for (size_t i = start + width; i > start; --i) {
      if (cps[i] == " ") {
        size_t j = i;
        while (j > start && cps[j - 1] == " ") --j;
        if (j > start) cut = i;
        break;
      }
    }
    if (cut == 0) {
      rows.push_back(join(start, start + width));
      start += width;
      continue;
    }
    size_t end = cut;
    while (end > start && cps[end - 1] == " ") --end;
    rows.push_back(join(start, end));
    start = cut;
    while (start < cps.size() && cps[start] == " ") ++start;
  }
  return rows;
}

void render_paragraph(Buffer& buf, Rect area, const std::vector<std::string>& lines, Style style,
                      bool wrap) {
  buf.set_style(area, style);
  uint32_t y = area.y;
  const uint32_t bottom = static_cast<uint32_t>(area.y) + area.height;
  const auto limit = static_cast<uint16_t>(area.x + area.width);
  for (const auto& line : lines) {
    std::vector<std::string> rows = wrap ? wrap_line(line, area.width) : std::vector{line};
    for (const auto& row : rows) {
      if (y >= bottom) return;
      buf.set_string(area.x, static_cast<uint16_t>(y), row, style, limit);
      ++y;
    }
  }
}

}  // namespace korven_core::console
