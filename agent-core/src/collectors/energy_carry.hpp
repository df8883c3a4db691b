#pragma once
// Whole joules of an energy integrated over many intervals: what is below a joule is kept, in
// microjoules, for the next interval instead of being dropped from each one.
#include <cmath>
#include <cstdint>

#include "base/saturating.hpp"

namespace agent_core::collectors {

class EnergyCarry {
 public:
  static constexpr uint64_t kMicrojoulesPerJoule = 1'000'000;

  // The whole joules that `microjoules` more make due.
  uint64_t add_microjoules(uint64_t microjoules) {
    const uint64_t rest = carry_ + microjoules % kMicrojoulesPerJoule;
    carry_ = rest % kMicrojoulesPerJoule;
    return saturating_add(microjoules / kMicrojoulesPerJoule, rest / kMicrojoulesPerJoule);
  }

  // The whole joules that `joules` more make due, the fraction counted to the nearest
  // microjoule, so that a product of watts and seconds a rounding error short of a whole
  // joule still makes it. NaN and negative energy add nothing.
  uint64_t add_joules(double joules) {
    if (!(joules > 0.0)) return 0;
    const uint64_t whole = saturating_u64(joules);
    const double fraction = joules < 18446744073709551616.0 ? joules - std::floor(joules) : 0.0;
    const auto microjoules = static_cast<uint64_t>(std::llround(fraction * 1e6));
    return saturating_add(whole, add_microjoules(microjoules));
  }

 private:
  uint64_t carry_ = 0;  // always below one joule
};

}  // namespace agent_core::collectors
