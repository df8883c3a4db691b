#pragma once
// Reader of /proc/loadavg.
#include <optional>
#include <string_view>

namespace agent_core::sys {

struct LoadAverage {
  double one = 0.0;
  double five = 0.0;
  double fifteen = 0.0;
  bool operator==(const LoadAverage&) const = default;
};

// The first three fields. Nothing when one is missing, not a number, negative or not finite.
std::optional<LoadAverage> parse_loadavg(std::string_view text);

}  // namespace agent_core::sys
