#pragma once
// Reader of /proc/uptime.
#include <cstdint>
#include <optional>
#include <string_view>

namespace agent_core::sys {

// Whole seconds since boot from the first field (the fraction dropped). Nothing when the field
// is missing, not a number, negative or not finite; values past the range saturate.
std::optional<uint64_t> parse_uptime(std::string_view text);

}  // namespace agent_core::sys
