#pragma once
// Compact JSON output primitives: every call appends to a string buffer.
#include <cstdint>
#include <string>
#include <string_view>

#include "text/format.hpp"

namespace agent_core::json {

// A JSON string: quote and backslash escaped, \b \t \n \f \r, other control characters as
// \u00xx (lower-case hex), everything else (the solidus, non-ASCII) unchanged. Text that is not
// valid UTF-8 is written with U+FFFD in place of each bad sequence, so the output stays valid.
void append_string(std::string& out, std::string_view text);

inline void append_bool(std::string& out, bool value) {
  out.append(value ? "true" : "false");
}
inline void append_null(std::string& out) {
  out.append("null");
}
inline void append_u64(std::string& out, uint64_t value) {
  text::append_u64(out, value);
}
inline void append_i64(std::string& out, int64_t value) {
  text::append_i64(out, value);
}
// Shortest round trip with ".0" on whole values below 1e16; null when not finite.
inline void append_real(std::string& out, double value) {
  text::append_json_real(out, value);
}

}  // namespace agent_core::json
