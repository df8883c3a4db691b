#include "terminal_text.hpp"

namespace korven_core {

std::string blank_control_characters(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (is_control_character(c)) c = ' ';
  return out;
}

}  // namespace korven_core
