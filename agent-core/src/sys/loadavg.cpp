/*
 * Reads the three load averages from the leading fields of /proc/loadavg text.
 */
#include "sys/loadavg.hpp"

#include <cmath>

#include "sys/io_lines.hpp"
#include "text/format.hpp"

namespace agent_core::sys {

std::optional<LoadAverage> parse_loadavg(std::string_view text) {
  io::FieldCursor fields(text);
  double values[3];
  // For "0.52 0.58 0.59 1/467 12345" the loop stops after 0.59, so the run-queue and pid fields
  // are never looked at.
  for (double& value : values) {
    std::string_view field;
    if (!fields.next(field)) return std::nullopt;
    const auto parsed = text::parse_f64(field);
    if (!parsed || !std::isfinite(*parsed) || *parsed < 0.0) return std::nullopt;
    value = *parsed;
  }
  return LoadAverage{values[0], values[1], values[2]};
}

}  // namespace agent_core::sys
