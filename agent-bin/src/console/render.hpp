#pragma once
// One frame of the console: which view is drawn for the state, the Info box and the cursor.
#include <cstdint>
#include <optional>

#include "console/app_state.hpp"
#include "console/cell_buffer.hpp"

namespace korven_core::console {

struct CursorPos {
  uint16_t x = 0;
  uint16_t y = 0;
  bool operator==(const CursorPos&) const = default;
};

// What the terminal driver shows: the cells, and the cursor when the view has one.
struct Frame {
  Buffer buffer;
  std::optional<CursorPos> cursor;
  Frame(uint16_t width, uint16_t height) : buffer(width, height) {}
  Rect area() const { return buffer.area(); }
};

// Draws the current view from `app` alone; never fails on missing data.
void render(Frame& frame, const AppState& app);

}  // namespace korven_core::console
