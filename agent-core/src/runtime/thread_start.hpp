#pragma once
// How the process starts a thread of its own: every start goes through start_thread. A seam: a
// test makes a start fail as it does when the address space or the thread count runs out, part
// way through the threads of a loop.
#include <functional>
#include <thread>

namespace agent_core::runtime {

// Starts a thread running `body`, or throws std::system_error when none can be started.
using ThreadStart = std::function<std::thread(std::function<void()> body)>;

// The new thread has the stop signals blocked from its first instruction: it is started while
// the creating thread holds them, and inherits that mask. The creating thread's own mask is as
// it was when this returns.
std::thread start_thread(std::function<void()> body);

}  // namespace agent_core::runtime
