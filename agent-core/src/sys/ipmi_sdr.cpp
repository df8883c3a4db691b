/*
 * Finds the node power in ipmitool's sensor listing by scanning lines in order and stopping at the
 * first line that yields a finite number of watts.
 */
#include "sys/ipmi_sdr.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "sys/io_lines.hpp"
#include "text/format.hpp"

namespace agent_core::sys {

std::optional<double> parse_ipmi_power_watts(std::string_view output) {
  std::string text;
  if (!text::is_valid_utf8(output)) {
    text = text::sanitize_utf8(output);
    output = text;
  }
  std::optional<double> found;
  std::vector<std::string_view> words;
  io::LineCursor lines(output);
  std::string_view line;
  while (!found && lines.next(line)) {
    io::split_fields(line, words);
    std::optional<std::string_view> last_watts;
    // The loop does not stop early, so a later "W" word on the line overrides an earlier one.
    for (auto word : words) {
      if (word.back() == 'W') last_watts = word;
    }
    if (!last_watts) continue;
    // Drops the trailing "W", so "350W" leaves "350" to be parsed.
    auto number = io::trim(last_watts->substr(0, last_watts->size() - 1));
    auto value = text::parse_f64(number);
    // "inf" and "nan" parse as reals but are no reading of a power sensor.
    if (value && std::isfinite(*value)) found = *value;
  }
  return found;
}

}  // namespace agent_core::sys
