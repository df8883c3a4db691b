#pragma once
// How the run time starts a thread of its own. A seam: a test makes a start fail as it does when
// the address space or the thread count runs out, part way through the threads of a loop.
#include <functional>
#include <thread>
#include <utility>

namespace agent_core::runtime {

// Starts a thread running `body`, or throws std::system_error when none can be started.
using ThreadStart = std::function<std::thread(std::function<void()> body)>;

inline std::thread start_thread(std::function<void()> body) {
  return std::thread(std::move(body));
}

}  // namespace agent_core::runtime
