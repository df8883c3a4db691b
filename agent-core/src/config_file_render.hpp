#pragma once
// The configuration file's TOML basic string, for every text the renderer writes and the keys
// that diagnostics name.
#include <string>
#include <string_view>

#include "result.hpp"

namespace agent_core {

// Appends `text` in double quotes: quote and backslash escaped, \b \t \n \f \r, the other
// control characters and DEL as \u00XX (upper-case hex), everything else unchanged. Text that
// is not valid UTF-8 is refused, naming `key`.
Result<void> append_toml_string(std::string& out, std::string_view key, std::string_view text);

}  // namespace agent_core
