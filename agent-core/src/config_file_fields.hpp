#pragma once
// The [orchestrator] section's switches in the order the file form declares them, for the
// reader and the renderer of the configuration file.
#include <array>
#include <cstddef>
#include <string_view>

#include "config.hpp"

namespace agent_core {

inline constexpr std::array<std::string_view, 7> kOrchestratorSwitches = {
    "enable_zombie_reaper",    "enable_turbo_mode",       "enable_bin_packing",
    "enable_flash_preemption", "enable_dataset_prefetch", "enable_bandwidth_reserve",
    "enable_fs_cleanup"};

inline bool* orchestrator_switch(OrchestratorConfig& s, size_t i) {
  bool* fields[] = {&s.enable_zombie_reaper,    &s.enable_turbo_mode,
                    &s.enable_bin_packing,      &s.enable_flash_preemption,
                    &s.enable_dataset_prefetch, &s.enable_bandwidth_reserve,
                    &s.enable_fs_cleanup};
  return fields[i];
}

}  // namespace agent_core
