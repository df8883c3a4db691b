#pragma once
// The real terminal: ncursesw on standard input and output.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "console/terminal.hpp"

namespace korven_core::console {

// With `no_color` the screen gets no colour and no bold at all, whatever the frame's styles.
std::unique_ptr<Terminal> make_curses_terminal(bool no_color);

// One result of curses' wide-character read as a console key: `is_key_code` when curses
// reported a key code rather than a character; `key_name` is curses' name for codes it made
// up from the terminal description (modified arrows). Nothing for codes that are no key.
std::optional<Key> decode_curses_key(bool is_key_code, uint32_t value, const char* key_name);

// One result of curses' wide-character read: a character, or a key code it matched.
struct CursesInput {
  bool is_key_code = false;
  uint32_t value = 0;
};

struct EscapeOutcome {
  Key key;
  // Read past the end of what the Esc began; to be handed back to curses.
  std::optional<CursesInput> unread;
};

// What an Esc stands for that curses did not match to a key of the terminal description, given
// the reads after it. `next` gives nothing when no more input came in time; `in_sequence` says a
// sequence has begun, so that its rest is worth waiting for. A whole CSI sequence (ESC [,
// parameter and intermediate bytes, one final byte) or SS3 sequence (ESC O and one byte) is one
// key that does nothing, and so is one cut short or broken by a byte that cannot belong to it
// (that byte is handed back). ESC [ or ESC O with nothing of a sequence after it is Alt+[ or
// Alt+O; Esc and any other printable character is that character (Alt+key); otherwise the Esc
// is Esc.
EscapeOutcome decode_after_escape(
    const std::function<std::optional<CursesInput>(bool in_sequence)>& next);

}  // namespace korven_core::console
