#pragma once
// Growth of the raw running totals a device keeps itself (ECC, replay, link counters), so that
// counter families grow by what the device counted between two readings.
#include <cstdint>
#include <functional>
#include <map>

#include "collectors/host_time.hpp"

namespace agent_core::collectors {

// What a raw total did since the previous reading of its key.
struct Growth {
  bool first = false;   // no earlier reading: the previous total counts as 0
  bool fell = false;    // the total went down (the device reset it): nothing to add
  uint64_t amount = 0;  // what it grew by; 0 when it fell
};

// The last raw total of each key. Every reading becomes the reference for the next, a fallen
// total included.
template <typename Key>
class GrowthTracker {
 public:
  Growth update(const Key& key, uint64_t total) {
    auto [it, first] = previous_.try_emplace(key, 0);
    Growth growth{first, total < it->second, host::counter_delta(it->second, total)};
    it->second = total;
    return growth;
  }

 private:
  std::map<Key, uint64_t, std::less<>> previous_;
};

}  // namespace agent_core::collectors
