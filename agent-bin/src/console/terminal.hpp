#pragma once
// What the console loop needs of a terminal: set-up and give-back in steps, its size, drawing a
// frame, and waiting for one event. The real one is curses; tests pass a scripted fake.
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/result.hpp"
#include "console/actions.hpp"
#include "console/render.hpp"

namespace korven_core::console {

struct TerminalSize {
  uint16_t width = 0;
  uint16_t height = 0;
};

struct TerminalEvent {
  enum class Kind : uint8_t { KeyPress, KeyRepeat, KeyRelease, Resize, Other };
  Kind kind = Kind::Other;
  Key key;  // for the three key kinds

  static TerminalEvent press(Key k) { return {Kind::KeyPress, k}; }
};

// Each step returns its own error; the loop adds the context texts the operator sees.
class Terminal {
 public:
  virtual ~Terminal() = default;

  // Raw input: no echo, no line buffering, no signals from control keys.
  virtual agent_core::Result<void> enable_raw_mode() = 0;
  // The alternate screen with a visible cursor, flushed.
  virtual agent_core::Result<void> enter_screen() = 0;
  // The full-screen UI over the whole terminal: cleared, cursor visible, flushed.
  virtual agent_core::Result<void> start_ui() = 0;
  // Back to the normal screen with a visible cursor, flushed.
  virtual agent_core::Result<void> leave_screen() = 0;
  // The input modes as they were before enable_raw_mode.
  virtual agent_core::Result<void> disable_raw_mode() = 0;

  virtual TerminalSize size() = 0;
  // Brings the screen up to date with the frame: its cells, and its cursor shown or hidden.
  virtual agent_core::Result<void> draw(const Frame& frame) = 0;
  // At most `timeout`; nothing when no event arrived in time.
  virtual agent_core::Result<std::optional<TerminalEvent>> wait_event(
      std::chrono::milliseconds timeout) = 0;
};

}  // namespace korven_core::console
