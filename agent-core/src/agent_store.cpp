#include "agent_store.hpp"

#include "base/logging.hpp"
#include "text/format.hpp"

namespace agent_core {

std::shared_ptr<tsdb::LocalTsdb> open_agent_store(const config::AgentConfig& config) {
  if (!config.enable_local_tsdb) return nullptr;
  const std::string path = text::escape_for_log(config.local_tsdb_path);
  std::string enabled = "Local TSDB enabled (path=" + path + ", retention=";
  text::append_u64(enabled, config.local_tsdb_retention_hours);
  enabled += "h, max_disk=";
  text::append_u64(enabled, config.local_tsdb_max_disk_mb);
  enabled += " MB)";
  logging::info("agent_core", enabled);
  auto store = tsdb::LocalTsdb::create(config.local_tsdb_path, config.local_tsdb_retention_hours,
                                       config.local_tsdb_max_disk_mb);
  if (!store.ok()) {
    // The whole chain on one line: the OS cause is what tells the operator what to mend.
    std::string reason;
    for (const std::string& text : store.error().chain())
      reason += (reason.empty() ? "" : ": ") + text;
    logging::warn("agent_core",
                  "Local TSDB disabled: failed to init at " + path + " (" +
                      text::escape_for_log(reason) +
                      "); on-agent buffer is OFF. Set KORVEN_LOCAL_TSDB_PATH to a writable "
                      "directory or disable --enable-local-tsdb.");
    return nullptr;
  }
  // Before the first write: an index a crash left behind must not hide samples from filters.
  (*store)->rebuild_stale_indexes();
  return std::move(*store);
}

}  // namespace agent_core
