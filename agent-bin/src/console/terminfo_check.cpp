#include "console/terminfo_check.hpp"

#include <cstdlib>
#include <string>

// term.h defines a macro for every terminal capability name; it stays in this file alone.
#define NCURSES_NOMACROS 1
#include <curses.h>
#include <term.h>

namespace korven_core::console {

agent_core::Result<void> check_terminal_description(int fd) {
  const char* term = std::getenv("TERM");
  const std::string type = term && *term ? term : "(TERM not set)";
  int status = 0;
  if (::setupterm(nullptr, fd, &status) != OK) {
    if (status == -1) return agent_core::Error("no terminal description database found");
    return agent_core::Error("no usable description for terminal type " + type);
  }
  // Without cursor addressing (a "dumb" terminal) nothing of the screens could be drawn.
  char* address = ::tigetstr("cup");
  const bool can_address = address != nullptr && address != reinterpret_cast<char*>(-1);
  ::del_curterm(cur_term);
  if (!can_address) return agent_core::Error("terminal type " + type + " cannot place the cursor");
  return agent_core::Ok();
}

}  // namespace korven_core::console
