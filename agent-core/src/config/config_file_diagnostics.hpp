#pragma once
// What is said about the configuration file: its parse errors (the parser's description with a
// repeated key named from the document's own text, and where it stands), and the warning about
// a stored token that others can read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace agent_core::config {

// "TOML parse error at line L column C: DESCRIPTION", a repeated key in it named as the
// document spells it, and " in the document root" after a key repeated there.
std::string parse_error_text(std::string_view description, uint32_t line, uint32_t column,
                             std::string_view text);

// After a join token was written to `path`: a warning that names the file and its mode when group
// or others can read it (a rewrite keeps an existing file's mode), else nothing.
std::optional<std::string> readable_token_warning(const std::filesystem::path& path);

}  // namespace agent_core::config
