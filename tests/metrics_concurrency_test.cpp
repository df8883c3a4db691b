// Writers, creators and encoders on one registry at once: every encode must parse and show
// counters that never go backwards, and the final values must equal the sum of all writes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "metrics.hpp"
#include "support/exposition_parser.hpp"

using agent_core::MetricsRegistry;

namespace {

constexpr int kWriters = 4;
constexpr int kIterations = 20000;
constexpr int kNewChildrenPerWriter = 200;

double sample_value(const korven_test::ParsedFamily& family, const std::string& label_value) {
  for (const auto& s : family.samples) {
    if (!s.labels.empty() && s.labels.back().second == label_value) return s.value;
  }
  return -1;
}

}  // namespace

TEST(MetricsConcurrency, WritersAndEncodersStayConsistent) {
  auto created = MetricsRegistry::create();
  ASSERT_TRUE(created.ok());
  const MetricsRegistry registry = *created;

  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // Each writer works on its own copy, as the collection task and the HTTP state do.
    threads.emplace_back([copy = registry, w, &writers_left] {
      const std::string own = "writer" + std::to_string(w);
      for (int i = 0; i < kIterations; ++i) {
        copy.inc_error("shared");
        copy.cpu_time_seconds_total.with({"user"}).inc_by(0.5);
        copy.cpu_interrupts_total.inc();
        copy.disk_read_ops_total.with({own}).inc_by(2);
        copy.gpu_power_watts.with({"GPU-" + std::to_string(i % 8), own}).set(i);
        copy.node_power_watts.set(i);
        if (i % (kIterations / kNewChildrenPerWriter) == 0) {
          copy.network_rx_bytes_total.with({own + "-" + std::to_string(i)}).inc();
        }
      }
      writers_left.fetch_sub(1);
    });
  }

  std::atomic<int> encodes{0};
  std::vector<std::string> failures(2);
  for (int e = 0; e < 2; ++e) {
    threads.emplace_back([&, e] {
      double last_shared = 0;
      // At least a few encodes, and keep going while any writer runs.
      for (int n = 0; n < 3 || writers_left.load() > 0; ++n) {
        auto text = registry.encode();
        auto parsed = korven_test::parse_exposition(*text);
        if (parsed.error) {
          failures[e] = *parsed.error;
          return;
        }
        for (const auto& f : parsed.families) {
          if (f.name != "korven_agent_errors_total") continue;
          const double shared = sample_value(f, "shared");
          if (shared < last_shared) {
            failures[e] = "shared counter went back";
            return;
          }
          last_shared = shared;
        }
        auto gathered = registry.gather();
        if (gathered.empty()) {
          failures[e] = "gather returned nothing";
          return;
        }
        encodes.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_GE(encodes.load(), 6);

  const uint64_t total = uint64_t{kWriters} * kIterations;
  EXPECT_EQ(registry.agent_errors_total.with({"shared"}).get(), total);
  EXPECT_EQ(registry.cpu_interrupts_total.get(), total);
  EXPECT_EQ(registry.cpu_time_seconds_total.with({"user"}).get(), 0.5 * total);
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(registry.disk_read_ops_total.with({"writer" + std::to_string(w)}).get(),
              2u * kIterations);
  }
  auto final_text = registry.encode();
  auto parsed = korven_test::parse_exposition(*final_text);
  ASSERT_FALSE(parsed.error) << *parsed.error;
  for (const auto& f : parsed.families) {
    if (f.name == "korven_network_rx_bytes_total") {
      EXPECT_EQ(f.samples.size(), size_t{kWriters} * kNewChildrenPerWriter);
    }
    if (f.name == "korven_gpu_power_watts") {
      EXPECT_EQ(f.samples.size(), size_t{kWriters} * 8);
    }
  }
}

TEST(MetricsConcurrency, RacingCreatorsOfOneChildShareIt) {
  auto created = MetricsRegistry::create();
  ASSERT_TRUE(created.ok());
  const MetricsRegistry registry = *created;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&registry, t] {
      for (int i = 0; i < 1000; ++i) {
        // A new child per round, asked for by every thread at once.
        registry.gpu_events_total.with({"GPU-0", "0", "event" + std::to_string(i)}).inc();
        // Raw bytes that sanitize to the same text must also land in one child.
        registry.cpu_package_energy_joules_total.with({t % 2 ? "pkg\xff" : "pkg\xfe"}).inc();
      }
    });
  }
  for (auto& t : threads) t.join();
  auto parsed = korven_test::parse_exposition(*registry.encode());
  ASSERT_FALSE(parsed.error) << *parsed.error;
  for (const auto& f : parsed.families) {
    if (f.name == "korven_gpu_events_total") {
      ASSERT_EQ(f.samples.size(), 1000u);
      for (const auto& s : f.samples) EXPECT_EQ(s.value, 8);
    }
    if (f.name == "korven_cpu_package_energy_joules_total") {
      ASSERT_EQ(f.samples.size(), 1u);
      EXPECT_EQ(f.samples[0].value, 8000);
    }
  }
}
