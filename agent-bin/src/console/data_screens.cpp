#include "console/data_screens.hpp"

namespace korven_core::console {

// Interim: the data screens are drawn empty until their line lists are written.
std::vector<std::string> data_screen_lines(const AppState&) {
  return {};
}

}  // namespace korven_core::console
