#pragma once
// The growth of a running total between two readings, for the counter families that grow by
// what the host or a device counted in between: a total that went backwards (a reset) adds
// nothing and becomes the new reference.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace agent_core::collectors {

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

// What a raw total did since the previous reading of its key.
struct Growth {
  bool first = false;   // no earlier reading: the previous total counts as 0
  bool fell = false;    // the total went down (the device reset it): nothing to add
  uint64_t amount = 0;  // what it grew by; 0 when it fell
};

// The last raw total of each key, for the totals a device keeps itself (ECC, replay, link
// counters). Every reading becomes the reference for the next, a fallen total included.
template <typename Key>
class GrowthTracker {
 public:
  Growth update(const Key& key, uint64_t total) {
    auto [it, first] = previous_.try_emplace(key, 0);
    Growth growth{first, total < it->second, counter_delta(it->second, total)};
    it->second = total;
    return growth;
  }

 private:
  std::map<Key, uint64_t, std::less<>> previous_;
};

}  // namespace agent_core::collectors
