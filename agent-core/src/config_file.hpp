#pragma once
// The TOML configuration file: reading into ConfigOverrides, rendering an AgentConfig, and the
// one atomic write path that every command and the console use.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "result.hpp"

namespace agent_core {

// Reads the whole file as UTF-8 text and parses it. Errors come back without context: the
// operating system's (or "stream did not contain valid UTF-8", or "not a regular file" for a
// FIFO, socket or device), the TOML parser's, or the record reader's, each naming the key and
// the line and column where it applies.
Result<ConfigOverrides> load_config_file(const std::filesystem::path& path);

// The record reader over a document's text (what load_config_file runs after reading).
Result<ConfigOverrides> parse_config_text(std::string_view text);

// True when the path's metadata can be read (following links): only then is the file read.
bool config_file_present(const std::filesystem::path& path);

// Built-in defaults, then the file's overrides when the file is present. Errors unchanged.
Result<AgentConfig> load_defaults_and_file(const std::filesystem::path& path);

// The whole document: top-level keys in declaration order, absent optionals left out, then the
// [orchestrator] table. Fails only for an unsigned value above the largest TOML integer (or
// text that is not UTF-8).
Result<std::string> config_to_toml(const AgentConfig& config);

// Replaces the file's whole content with config_to_toml(config), atomically: a temporary file
// beside the resolved target, then a rename. A new file gets mode 0600; an existing one keeps
// its owner, group and mode. When the configuration carries the section that
// `--enable-orchestrator true` builds and the file holds a section of its own, the file's
// section is written instead, so a stored orchestrator token is never dropped. A configuration
// the daemon would refuse to start on is refused first (check_config_to_write's error). On any
// error the file is left as it was. Errors are the operating system's, without context.
Result<void> write_config_file(const std::filesystem::path& path, const AgentConfig& config);

// The check write_config_file makes first: check_startup_config of `config` over what the file
// at `path` holds now (built-in defaults and the file), so that only a refused value the write
// would bring in is refused. A file that cannot be read holds nothing to pass over.
Result<void> check_config_to_write(const std::filesystem::path& path, const AgentConfig& config);

// After a join token was written to `path`: a warning that names the file and its mode when group
// or others can read it (a rewrite keeps an existing file's mode), else nothing.
std::optional<std::string> readable_token_warning(const std::filesystem::path& path);

// Text of a path for messages: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace agent_core
