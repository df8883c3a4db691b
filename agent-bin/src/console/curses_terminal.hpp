#pragma once
// The real terminal: ncursesw on standard input and output.
#include <cstdint>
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

}  // namespace korven_core::console
