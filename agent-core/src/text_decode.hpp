#pragma once
// Decoding a reply body into UTF-8 text by the character set its Content-Type names.
#include <string>
#include <string_view>

namespace agent_core::text {

// The charset parameter of a Content-Type value ("text/plain; charset=UTF-16"), lower-cased,
// without quotes; empty when there is none.
std::string charset_of(std::string_view content_type);

// Decodes bytes as the named character set into UTF-8. A byte-order mark decides over the name;
// an empty or unknown name means UTF-8. Malformed sequences become U+FFFD.
std::string decode_to_utf8(std::string_view bytes, std::string_view charset);

}  // namespace agent_core::text
