/*
 * Blanks control characters in text for terminal display, measuring each one with the shared text
 * helper's control-character length.
 */
#include "terminal_text.hpp"

#include "text/format.hpp"

namespace korven_core {

bool is_control_character(std::string_view code_point) {
  return !code_point.empty() &&
         agent_core::text::control_character_length(code_point, 0) == code_point.size();
}

std::string blank_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // A nonzero length is the byte count of the control character starting at i; all its bytes,
    // such as a multi-byte separator, become a single blank.
    if (const std::size_t n = agent_core::text::control_character_length(text, i)) {
      out.push_back(' ');
      i += n;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

}  // namespace korven_core
