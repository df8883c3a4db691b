#pragma once
// Text from the agent as this program gives it to a terminal: each control character becomes a
// blank, so that no error text or name can move the cursor, change the terminal's state or
// start a line of its own. The console's screens and the one-shot reports both show it so.
#include <string>
#include <string_view>

namespace korven_core {

// Whether the character (one code point's UTF-8) is a control character: C0, DEL, C1, or the line
// and paragraph separators.
bool is_control_character(std::string_view code_point);

std::string blank_control_characters(std::string_view text);

}  // namespace korven_core
