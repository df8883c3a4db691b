#pragma once
// The agent's store, opened from its configuration.
#include <memory>

#include "config/config.hpp"
#include "tsdb/store.hpp"

namespace agent_core {

// The agent's store: nothing when the switch is off; when creating it fails (another process
// holds it included), the warning is logged and the agent runs without one. Stale block indexes
// are rebuilt before it is returned.
std::shared_ptr<tsdb::LocalTsdb> open_agent_store(const config::AgentConfig& config);

}  // namespace agent_core
