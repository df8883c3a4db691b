#pragma once
// Fixed-decimal text of a real ("12.5" with one decimal), the nearest such value, with every
// digit of its integer part however large.
#include <string>

namespace agent_core::text {

// What becomes of the sign of a negative value that shows as zero: dropped on screens, where
// "-0.0" reads as a sign error; kept where the text follows the number's sign exactly.
enum class ZeroSign { Drop, Keep };

// `decimals` 0 writes an integer form ("13"); not-a-number and infinities as "NaN", "inf", "-inf".
std::string fixed(double value, int decimals, ZeroSign zero_sign = ZeroSign::Drop);

}  // namespace agent_core::text
