#pragma once
// How many terminal columns a code point takes: 0 for combining marks and other zero-width
// characters, 2 for East Asian wide and full-width characters and emoji, 1 for the rest. Our own
// table, so the screens lay out the same whatever locale the process runs in.
#include <string_view>

namespace korven_core::console {

int column_width(char32_t cp);

// The code point of one UTF-8 sequence as split_code_points gives it (U+FFFD when invalid).
char32_t decode_code_point(std::string_view utf8);

}  // namespace korven_core::console
