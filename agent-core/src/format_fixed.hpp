#pragma once
// Fixed-decimal text of a real ("12.5" with one decimal), the nearest such value.
#include <string>

namespace agent_core::format {

// `decimals` 0 writes an integer form ("13"); not-a-number and infinities as "NaN", "inf", "-inf".
std::string fixed(double value, int decimals);

}  // namespace agent_core::format
