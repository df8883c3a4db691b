#pragma once
// The stop signals (SIGINT, SIGTERM) and how a thread holds them back. Only the thread meant to
// take them leaves them open; a thread that is not may otherwise be handed one while no handler
// is installed, and its default action ends the process.
#include <signal.h>

#include <array>

namespace agent_core::runtime {

// The signals that stop the daemon: Ctrl-C, and what a service manager stops it with. Every
// place that takes, blocks, ignores or resets "the stop signals" reads this list.
inline constexpr std::array<int, 2> kStopSignals = {SIGINT, SIGTERM};

// kStopSignals as a set.
sigset_t stop_signals();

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
