#pragma once
// The signals that stop the daemon: Ctrl-C, and what a service manager stops it with. Every
// place that takes, blocks, ignores or resets "the stop signals" reads this list, the run time
// and the child processes' start alike.
#include <signal.h>

#include <array>

namespace agent_core {

inline constexpr std::array<int, 2> kStopSignals = {SIGINT, SIGTERM};

// kStopSignals as a set.
sigset_t stop_signals();

}  // namespace agent_core
