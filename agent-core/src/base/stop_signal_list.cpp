/*
 * Builds a sigset_t holding each signal of kStopSignals.
 */
#include "base/stop_signal_list.hpp"

namespace agent_core {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int stop : kStopSignals) sigaddset(&set, stop);
  return set;
}

}  // namespace agent_core
