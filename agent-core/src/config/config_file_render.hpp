#pragma once
// The configuration rendered as the file's TOML document, and the TOML basic string it writes
// every text in (the keys that diagnostics name use it too).
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/config.hpp"

namespace agent_core::config {

// The whole document: top-level keys in declaration order, absent optionals left out, then the
// [orchestrator] table. Fails only for an unsigned value above the largest TOML integer (or
// text that is not UTF-8).
Result<std::string> config_to_toml(const AgentConfig& config);

// Appends `text` in double quotes: quote and backslash escaped, \b \t \n \f \r, the other
// control characters and DEL as \u00XX (upper-case hex), everything else unchanged. Text that
// is not valid UTF-8 is refused, naming `key`.
Result<void> append_toml_string(std::string& out, std::string_view key, std::string_view text);

}  // namespace agent_core::config
