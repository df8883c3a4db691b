#pragma once
// Line lists of the control screens, drawn inside the shared frame.
#include <string>
#include <vector>

#include "console/app_state.hpp"

namespace korven_core::console {

// The metric-set switches; data in the snapshot also counts as enabled for the first three.
std::vector<std::string> profiles_lines(const AppState& app);

// Agent health, degradation flags and the recent collector errors; needs a snapshot.
std::vector<std::string> agent_status_lines(const agent_core::status::StatusSnapshot& st);

// The connect form: the address and the masked join token, each padded to 30 columns.
std::vector<std::string> connect_lines(const AppState& app);

// Where the cursor sits on the connect screen, counted from the area's top-left corner: right
// after the active field's shown text.
struct ConnectCursor {
  uint32_t column = 0;  // inside the border
  uint32_t row = 0;
};
ConnectCursor connect_cursor(const AppState& app);

// The orchestrator summary with the console's own view of its token and binding.
std::vector<std::string> orchestrator_lines(const AppState& app);

}  // namespace korven_core::console
