#pragma once
// The console's event loop over a terminal, an agent source and a clock: set-up, draw, wait,
// keys, the periodic refresh, and the terminal given back on every way out.
#include <chrono>
#include <cstdint>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "console/actions.hpp"
#include "console/app_state.hpp"
#include "console/terminal.hpp"

namespace korven_core::console {

inline constexpr std::chrono::milliseconds kEventWait{200};
// The timed refresh runs once strictly more than this has passed.
inline constexpr uint64_t kRefreshIntervalNs = 5'000'000'000;

// Leaves the alternate screen, then raw mode; the first failure is returned with its context,
// but raw mode is left even when the screen could not be.
agent_core::Result<void> restore_terminal(Terminal& terminal);

// Runs until a quit key (then returns what giving the terminal back returned) or a terminal
// failure (then returns that failure, the terminal given back first).
agent_core::Result<void> run_console_loop(Terminal& terminal, AppState& app,
                                          const AgentSource& source,
                                          const agent_core::Clock& clock);

}  // namespace korven_core::console
