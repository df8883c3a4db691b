#pragma once
// The CPU frequency a facility handle is refreshed with once, read on the host reads: each CPU's
// file a reading of its own, so that one that does not answer costs only its own CPU's figure.
#include <boost/asio/awaitable.hpp>
#include <optional>

#include "base/error.hpp"
#include "sys/sysinfo.hpp"

namespace agent_core::runtime {
class HostReads;
}

namespace agent_core::collectors {

// Reads each listed CPU's current frequency into `sys` (inline without `reads`). The first file
// that did not answer, in the list's order, is the error; its CPU is left without a frequency.
boost::asio::awaitable<std::optional<Error>> refresh_cpu_frequency(runtime::HostReads* reads,
                                                                   sys::SysInfo& sys);

}  // namespace agent_core::collectors
