#pragma once
// Writing the configuration file: the one atomic write path that every command and the console
// use, and the check it makes first.
#include <filesystem>

#include "base/result.hpp"
#include "config/config.hpp"

namespace agent_core::config {

// Replaces the file's whole content with config_to_toml(config), atomically: a temporary file
// beside the resolved target, then a rename. A new file gets mode 0600; an existing one keeps
// its owner, group and mode. When the configuration carries the section that
// `--enable-orchestrator true` builds and the file holds a section of its own, the file's
// section is written instead, so a stored orchestrator token is never dropped. On any error the
// file is left as it was. Errors come back without context: check_config_to_write's refusal,
// config_to_toml's error, "cannot keep the owner and group of <path>: <cause>" when an existing
// file cannot be handed back to its owner, or else the operating system's ("failed to write
// whole buffer" for a write that wrote nothing).
Result<void> write_config_file(const std::filesystem::path& path, const AgentConfig& config);

// The check write_config_file makes first: writer_check of `config` over what the file at
// `path` holds now (built-in defaults and the file), so that only a refused value the write
// would bring in is refused. A file that cannot be read holds nothing to pass over.
Result<void> check_config_to_write(const std::filesystem::path& path, const AgentConfig& config);

}  // namespace agent_core::config
