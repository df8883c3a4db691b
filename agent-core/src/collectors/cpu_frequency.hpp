#pragma once
// The CPU frequency a facility handle is refreshed with once, read on the host reads: each CPU's
// file a reading of its own, so that one that does not answer costs only its own CPU's figure.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "sys/sysinfo.hpp"

namespace agent_core::runtime {
class HostReads;
}

namespace agent_core::collectors {

class CpuFrequencyReads {
 public:
  // Reads into `sys` the frequency of each listed CPU whose file has not answered yet (inline
  // without `reads`). The first file that did not answer, in the list's order, is the error;
  // its CPU is left without a frequency and read again at the next call.
  boost::asio::awaitable<std::optional<Error>> refresh(runtime::HostReads* reads,
                                                       sys::SysInfo& sys);
  // Every CPU's file has answered once.
  bool done() const { return done_; }

 private:
  std::vector<bool> answered_;  // by the CPU's position in the list
  bool done_ = false;
};

}  // namespace agent_core::collectors
