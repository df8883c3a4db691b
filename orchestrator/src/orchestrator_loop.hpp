#pragma once
// The orchestrator's background loop: wait, tick under the exclusive lock, repeat.
#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "orchestrator_state.hpp"

namespace korven_orchestrator {

inline constexpr std::chrono::milliseconds kLoopPeriod{5000};

// Runs until the lock is found broken. Each wait starts after the previous tick ended.
boost::asio::awaitable<void> run_loop(AppState state,
                                      std::chrono::milliseconds period = kLoopPeriod);

}  // namespace korven_orchestrator
