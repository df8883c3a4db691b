/*
 * Blocks the stop signals on the current thread for the guard's lifetime, saving the prior mask
 * for restoration.
 */
#include "runtime/stop_signals.hpp"

#include <pthread.h>

namespace agent_core::runtime {

StopSignalsHeld::StopSignalsHeld() {
  const sigset_t stops = stop_signals();
  pthread_sigmask(SIG_BLOCK, &stops, &before_);
}

StopSignalsHeld::~StopSignalsHeld() {
  pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

}  // namespace agent_core::runtime
