/*
 * Checks that each series gathered from a metrics registry becomes one sample stamped with the
 * tick time, and that a repeated label name keeps its later value.
 */
#include "tsdb/sampling.hpp"

#include "metrics/registry.hpp"
#include "tsdb/records.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace agent_core::tsdb {
namespace {

TEST(Sampling, EverySeriesOfTheRegistryStampedWithTheTickTime) {
  auto registry = metrics::MetricsRegistry::create();
  ASSERT_TRUE(registry.ok());
  // Three increments for collector "gpu" make one series, which the test later expects to hold
  // 3.0.
  for (int i = 0; i < 3; ++i) registry->inc_error("gpu");
  registry->observe_scrape_duration("cpu", 0.25);
  auto gathered = registry->gather();
  auto samples = samples_from_registry(*registry, 5000);
  size_t series = 0;
  // The expected count adds up the series of every gathered family, so a family without series
  // adds zero.
  for (const auto& f : gathered) series += f.samples.size();
  EXPECT_EQ(samples.size(), series);
  for (const auto& s : samples) EXPECT_EQ(s.ts_ms, 5000);

  // Returns the first sample of the metric, or null when no sample has that name.
  auto find = [&](std::string_view metric) -> const Sample* {
    for (const auto& s : samples) {
      if (s.metric == metric) return &s;
    }
    return nullptr;
  };
  const Sample* errors = find("korven_agent_errors_total");
  ASSERT_NE(errors, nullptr);
  EXPECT_EQ(errors->labels, (Labels{{"collector", "gpu"}}));
  EXPECT_EQ(errors->value, 3.0);
  EXPECT_EQ(find("korven_gpu_power_watts"), nullptr);  // labelled, no series yet

  // A repeated label name keeps its later value.
  metrics::GatheredFamily twice{
      "x", "", metrics::FamilyType::Gauge, {{{{"a", "1"}, {"a", "2"}}, 1.0}}};
  EXPECT_EQ(samples_from_gathered({twice}, 1)[0].labels, (Labels{{"a", "2"}}));
}

}  // namespace
}  // namespace agent_core::tsdb
