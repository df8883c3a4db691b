#pragma once
// Whether the terminal type in TERM has a usable description, asked before curses starts: a
// failed curses start-up cannot be undone cleanly.
#include "base/result.hpp"

namespace korven_core::console {

agent_core::Result<void> check_terminal_description(int fd);

}  // namespace korven_core::console
