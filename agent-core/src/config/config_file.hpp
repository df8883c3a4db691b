#pragma once
// The TOML configuration file read into ConfigOverrides, and the file's path as messages show it.
// Rendering is in config_file_render.hpp, the one atomic write path in config_file_replace.hpp.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/config.hpp"

namespace agent_core::config {

// Reads the whole file as UTF-8 text and parses it. Errors come back without context: the
// operating system's (or "stream did not contain valid UTF-8", "the file is larger than 16 MiB",
// or "not a regular file" for a FIFO, socket or device), the TOML parser's, or the record
// reader's, each naming the key and the line and column where it applies.
Result<ConfigOverrides> load_config_file(const std::filesystem::path& path);

// The record reader over a document's text (what load_config_file runs after reading).
Result<ConfigOverrides> parse_config_text(std::string_view text);

// True when the path's metadata can be read (following links): only then is the file read.
bool config_file_present(const std::filesystem::path& path);

// Built-in defaults, then the file's overrides when the file is present. Errors unchanged.
Result<AgentConfig> load_defaults_and_file(const std::filesystem::path& path);

// Text of a path for messages: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace agent_core::config
