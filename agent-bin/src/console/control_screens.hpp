#pragma once
// Line lists of the control screens, drawn inside the shared frame.
#include <string>
#include <vector>

#include "console/app_state.hpp"

namespace korven_core::console {

// The metric-set switches; data in the snapshot also counts as enabled for the first three.
std::vector<std::string> profiles_lines(const AppState& app);

}  // namespace korven_core::console
