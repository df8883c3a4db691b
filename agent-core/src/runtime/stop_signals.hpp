#pragma once
// How a thread holds the stop signals (base/stop_signal_list.hpp) back. Only the thread meant to
// take them leaves them open; a thread that is not may otherwise be handed one while no handler
// is installed, and its default action ends the process.
#include <signal.h>

#include "base/stop_signal_list.hpp"

namespace agent_core::runtime {

// Blocks the stop signals on the calling thread while it lives, then puts back the mask it
// found. One sent meanwhile waits; it is then taken by whatever its disposition is by then.
class StopSignalsHeld {
 public:
  StopSignalsHeld();
  ~StopSignalsHeld();
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t before_;
};

}  // namespace agent_core::runtime
