#pragma once
// The four screens drawn from the status snapshot: overview, GPU and power, network and disk,
// efficiency.
#include <string>
#include <vector>

#include "console/app_state.hpp"
#include "console/node_summary.hpp"

namespace korven_core::console {

// The lines of data screen `app.screen` (1 to 4); needs `app.status`.
std::vector<std::string> data_screen_lines(const AppState& app);

// Screen 1 and screen 4 show the summary's texts only.
std::vector<std::string> overview_lines(const NodeSummary& s);
std::vector<std::string> efficiency_lines(const NodeSummary& s);

// Screens 2 and 3 format the snapshot themselves.
std::vector<std::string> gpu_power_lines(const agent_core::status::StatusSnapshot& st);
std::vector<std::string> network_disk_lines(const agent_core::status::StatusSnapshot& st);

// The rows of one GPU on screen 2: its table row, then its health detail and its MIG view when
// it has them. `position` is the GPU's place in the snapshot's list.
std::vector<std::string> gpu_rows(const agent_core::status::GpuStatus& gpu, size_t position);

}  // namespace korven_core::console
