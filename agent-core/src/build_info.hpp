#pragma once
// The version and commit the executable was built from (the build information gauge).
#include <string_view>

namespace agent_core {

std::string_view build_version();
std::string_view build_commit();

}  // namespace agent_core
