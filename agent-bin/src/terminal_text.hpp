#pragma once
// Text from the agent as this program gives it to a terminal: each control character becomes a
// blank, so that no error text or name can move the cursor, change the terminal's state or
// start a line of its own. The console's screens and the one-shot reports both show it so.
#include <string>
#include <string_view>

namespace korven_core {

// Below 0x20, and DEL.
constexpr bool is_control_character(char c) {
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

std::string blank_control_characters(std::string_view text);

}  // namespace korven_core
