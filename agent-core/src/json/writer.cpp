/*
 * Appends JSON string text: pure ASCII or valid UTF-8 goes straight to the escaper; any other text
 * is first sanitized so the output stays valid UTF-8.
 */
#include "json/writer.hpp"

namespace agent_core::json {

namespace {

bool all_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  // The byte scan for ASCII comes first, so most text never needs the full UTF-8 check.
  if (all_ascii(text) || text::is_valid_utf8(text)) {
    text::append_basic_string(out, text, text::kJsonString);
  } else {
    text::append_basic_string(out, text::sanitize_utf8(text), text::kJsonString);
  }
}

}  // namespace agent_core::json
