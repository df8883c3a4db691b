#include "tsdb/sampling.hpp"

namespace agent_core::tsdb {

std::vector<Sample> samples_from_gathered(const std::vector<metrics::GatheredFamily>& families,
                                          int64_t default_ts) {
  size_t count = 0;
  for (const auto& f : families) count += f.samples.size();
  std::vector<Sample> out;
  out.reserve(count);
  // The registry holds only counters and gauges, and its series carry no time of their own.
  for (const auto& family : families) {
    for (const auto& series : family.samples) {
      Sample s;
      s.metric = family.name;
      s.labels = series.labels;
      normalize_labels(s.labels);
      s.ts_ms = default_ts;
      s.value = series.value;
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::vector<Sample> samples_from_registry(const metrics::MetricsRegistry& registry,
                                          int64_t default_ts) {
  return samples_from_gathered(registry.gather(), default_ts);
}

}  // namespace agent_core::tsdb
