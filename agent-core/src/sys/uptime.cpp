#include "sys/uptime.hpp"

#include <cmath>

#include "sys/io_lines.hpp"
#include "text/format.hpp"

namespace agent_core::sys {

std::optional<uint64_t> parse_uptime(std::string_view text) {
  io::FieldCursor fields(text);
  std::string_view first;
  if (!fields.next(first)) return std::nullopt;
  const auto seconds = text::parse_f64(first);
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0.0) return std::nullopt;
  // 2^64 as a double; anything at or above it does not fit.
  if (*seconds >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(*seconds);
}

}  // namespace agent_core::sys
