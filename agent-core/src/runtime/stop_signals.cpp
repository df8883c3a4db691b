#include "runtime/stop_signals.hpp"

#include <pthread.h>

namespace agent_core::runtime {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int stop : kStopSignals) sigaddset(&set, stop);
  return set;
}

StopSignalsHeld::StopSignalsHeld() {
  const sigset_t stops = stop_signals();
  pthread_sigmask(SIG_BLOCK, &stops, &before_);
}

StopSignalsHeld::~StopSignalsHeld() {
  pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

}  // namespace agent_core::runtime
