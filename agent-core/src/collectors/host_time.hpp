#pragma once
// Small arithmetic shared by the host collectors.
#include <cstdint>
#include <optional>

#include "base/saturating.hpp"

namespace agent_core::collectors::host {

// The difference of a cumulative counter: 0 when it went backwards.
inline uint64_t counter_delta(uint64_t previous, uint64_t current) {
  return current >= previous ? current - previous : 0;
}

// The same where a reading may lack the value: 0 unless both readings have it.
inline uint64_t counter_delta(const std::optional<uint64_t>& previous,
                              const std::optional<uint64_t>& current) {
  return previous && current ? counter_delta(*previous, *current) : 0;
}

// The growth of a counter since its reference, which moves to the reading; a reading that lacks
// the value adds nothing and leaves the reference where it was, so that the next one that has it
// counts from the last value read.
inline uint64_t advance_counter(uint64_t& reference, const std::optional<uint64_t>& current) {
  if (!current) return 0;
  const uint64_t delta = counter_delta(reference, *current);
  reference = *current;
  return delta;
}

}  // namespace agent_core::collectors::host
