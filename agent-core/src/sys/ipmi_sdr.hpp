#pragma once
// Node power from the text that "ipmitool sdr type Power" prints.
#include <optional>
#include <string_view>

namespace agent_core::sys {

// Line by line: among the words of a line that end in "W", the last one decides; when the
// text before its "W" is a finite decimal number, that is the node power in watts and the
// search ends. A line whose last such word is not a number, or without one, is passed over.
// Invalid UTF-8 is replaced before the text is looked at.
std::optional<double> parse_ipmi_power_watts(std::string_view output);

}  // namespace agent_core::sys
