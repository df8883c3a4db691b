#pragma once
// What the configuration file's parse errors say: the parser's description with a repeated key
// named from the document's own text, and where it stands.
#include <cstdint>
#include <string>
#include <string_view>

namespace agent_core {

// "TOML parse error at line L column C: DESCRIPTION", a repeated key in it named as the
// document spells it, and " in the document root" after a key repeated there.
std::string parse_error_text(std::string_view description, uint32_t line, uint32_t column,
                             std::string_view text);

}  // namespace agent_core
