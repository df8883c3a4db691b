/*
 * Writes a managed-server connection into the config. Server and token are replaced outright, node
 * and cluster identities are filled only where empty, and the last-contact time is always stamped.
 */
#include "managed_connect.hpp"

#include <utility>

namespace korven_core {

void connect_managed(agent_core::config::AgentConfig& config, std::string server,
                     std::optional<std::string> token, std::string_view node_id_when_unset,
                     uint64_t now_unix_ms) {
  config.managed_server = std::move(server);
  config.managed_join_token = std::move(token);
  if (!config.managed_node_id) config.managed_node_id = std::string(node_id_when_unset);
  if (!config.managed_cluster_id) config.managed_cluster_id = "unknown-cluster";
  config.managed_last_contact_unix_ms = now_unix_ms;
}

}  // namespace korven_core
