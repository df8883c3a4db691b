#pragma once
// The four screens drawn from the status snapshot: overview, GPU and power, network and disk,
// efficiency.
#include <string>
#include <vector>

#include "console/app_state.hpp"

namespace korven_core::console {

// The lines of data screen `app.screen` (1 to 4); needs `app.status`.
std::vector<std::string> data_screen_lines(const AppState& app);

}  // namespace korven_core::console
