#pragma once
// Line lists of the control screens, drawn inside the shared frame.
#include <string>
#include <vector>

#include "console/app_state.hpp"

namespace korven_core::console {

// The metric-set switches; data in the snapshot also counts as enabled for the first three.
std::vector<std::string> profiles_lines(const AppState& app);

// Agent health, degradation flags and the recent collector errors; needs a snapshot.
std::vector<std::string> agent_status_lines(const agent_core::StatusSnapshot& st);

}  // namespace korven_core::console
