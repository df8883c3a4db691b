#pragma once
// How many terminal columns a code point takes: 0 for combining marks and other zero-width
// characters, 2 for East Asian wide and full-width characters and emoji, 1 for the rest. Our own
// table, so the screens lay out the same whatever locale the process runs in.
#include <string_view>

namespace korven_core::console {

int column_width(char32_t cp);

// The columns of one code point given as its UTF-8 sequence.
int column_width(std::string_view sequence);

}  // namespace korven_core::console
