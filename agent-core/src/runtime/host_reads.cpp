/*
 * Builds the BoundedCalls behind HostReads with four workers per batch, and keys each call on its
 * file path so that refusals and timeouts name the file.
 */
#include "runtime/host_reads.hpp"

#include "text/format.hpp"

namespace agent_core::runtime {

HostReads::HostReads(std::chrono::milliseconds deadline)
    : calls_(std::make_unique<BoundedCalls>(
          BoundedCallsOptions{deadline, kMaxWorkers, 4, "reading host files", "a read"})) {}

HostReads::~HostReads() = default;

void WatchedReader::entering(const std::string& path) {
  watch_.entering({path, "reading " + text::escape_for_log(path), "an earlier read of it"});
}

}  // namespace agent_core::runtime
