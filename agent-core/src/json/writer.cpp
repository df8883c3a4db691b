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
  if (all_ascii(text) || format::is_valid_utf8(text)) {
    format::append_basic_string(out, text, format::kJsonString);
  } else {
    format::append_basic_string(out, format::sanitize_utf8(text), format::kJsonString);
  }
}

}  // namespace agent_core::json
