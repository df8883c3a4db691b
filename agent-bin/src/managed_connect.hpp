#pragma once
// Putting the node under a managed server: what `server connect` and the console's connect
// screen both write into the configuration before they save it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace korven_core {

// Sets the server and the join token (none clears a stored one), keeps the node and cluster
// identities already set, gives `node_id_when_unset` and "unknown-cluster" where none is, and
// records `now_unix_ms` as the last contact.
void connect_managed(agent_core::config::AgentConfig& config, std::string server,
                     std::optional<std::string> token, std::string_view node_id_when_unset,
                     uint64_t now_unix_ms);

}  // namespace korven_core
