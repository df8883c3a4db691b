#pragma once
// The registry's values as store samples: every series of every counter and gauge family,
// stamped with the given time.
#include <cstdint>
#include <vector>

#include "metrics/registry.hpp"
#include "tsdb/records.hpp"

namespace agent_core::tsdb {

std::vector<Sample> samples_from_gathered(const std::vector<metrics::GatheredFamily>& families,
                                          int64_t default_ts);
std::vector<Sample> samples_from_registry(const metrics::MetricsRegistry& registry,
                                          int64_t default_ts);

}  // namespace agent_core::tsdb
