#include "text/format_fixed.hpp"

#include <charconv>
#include <cmath>

namespace agent_core::text {

std::string fixed(double value, int decimals, ZeroSign zero_sign) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // A sign, 309 integer digits at most, a point and the decimals (six when none are given).
  std::string out(311 + static_cast<size_t>(decimals > 6 ? decimals : 6), '\0');
  auto res =
      std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed, decimals);
  out.resize(static_cast<size_t>(res.ptr - out.data()));
  if (zero_sign == ZeroSign::Drop && out.size() > 1 && out[0] == '-' &&
      out.find_first_not_of("-0.") == std::string::npos)
    out.erase(0, 1);
  return out;
}

}  // namespace agent_core::text
