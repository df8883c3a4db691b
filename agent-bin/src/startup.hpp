#pragma once
// The start-up task: configuration path, the layers of the effective configuration, logging
// for the daemon, and the dispatch to the daemon or a command.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <ostream>

#include "base/result.hpp"
#include "cli.hpp"
#include "config/config.hpp"

namespace boost::asio {
class io_context;
}
namespace agent_core::runtime {
class BlockingPool;
class IoThreads;
}  // namespace agent_core::runtime

namespace korven_core {

// --config (or KORVEN_CONFIG) unchanged, else the relative "korven.toml".
std::filesystem::path resolve_config_path(const Cli& cli);

// The command-line layer. The scrape interval is read first and the log level last; either's
// error comes back under the option and its value (invalid_value_context), the reader's own
// message as its cause.
agent_core::Result<agent_core::config::ConfigOverrides> cli_to_overrides(const Cli& cli);

// Defaults, then the file (when its metadata can be read), then the command line.
agent_core::Result<agent_core::config::AgentConfig> effective_config(
    const Cli& cli, const std::filesystem::path& path);

// Installs the daemon's logger: KORVEN_LOG directives, with log_level as the default level;
// without colours under `no_color` (--no-color, or NO_COLOR set and not empty).
void init_tracing(const agent_core::config::AgentConfig& config, bool no_color);

// Everything after parsing; the result becomes the exit status. The commands print to `out`
// (the daemon logs and the console draws on their own). The daemon's connections run on the
// loops of `connections`, or on `io` without them.
agent_core::Result<void> run_startup(const Cli& cli, boost::asio::io_context& io,
                                     agent_core::runtime::BlockingPool& pool,
                                     agent_core::runtime::IoThreads* connections,
                                     std::function<boost::asio::awaitable<void>()> interrupted,
                                     std::ostream& out);

}  // namespace korven_core
