#pragma once
// Decoding a reply body into UTF-8 text by the character set its Content-Type names.
#include <string>
#include <string_view>

#include "base/mapped_string.hpp"

namespace agent_core::text {

// The charset parameter of a Content-Type value ("text/plain; charset=UTF-16"), lower-cased,
// without quotes; empty when there is none.
std::string charset_of(std::string_view content_type);

// Decodes bytes as the named character set into UTF-8. A byte-order mark decides over the name;
// an empty or unknown name means UTF-8. Malformed sequences become U+FFFD. Well-formed UTF-8 is
// handed back in its own buffer, not copied.
MappedString decode_to_utf8(MappedString bytes, std::string_view charset);

}  // namespace agent_core::text
