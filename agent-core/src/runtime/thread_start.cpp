/*
 * Each thread is created while the caller's guard holds the stop signals.
 */
#include "runtime/thread_start.hpp"

#include <utility>

#include "runtime/stop_signals.hpp"

namespace agent_core::runtime {

std::thread start_thread(std::function<void()> body) {
  StopSignalsHeld held;
  return std::thread(std::move(body));
}

}  // namespace agent_core::runtime
