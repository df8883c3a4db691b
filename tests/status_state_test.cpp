/*
 * Unit tests for StatusState cover its first snapshot, parts shared between copies and the
 * truncating, saturating conversions of load and power. They also check that setters replace their
 * fields, the bounded list of recent errors, package power updated by name, and whole-list
 * replacement. Further tests cover tokens per watt and the degradation score.
 * StatusStateTestAccess reaches the private parts so a test can make a writer throw and then check
 * that the poisoned parts are skipped while the rest keep working.
 */
#include "status/state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "metrics/registry.hpp"

namespace agent_core::status {

// Reaches the parts to make a writer fail while it holds a part's write lock.
struct StatusStateTestAccess {
  // Runs a writer on the part that throws while it holds the write lock; the throw is expected and
  // swallowed, and a write that returns normally is recorded as a test failure.
  template <class Part>
  static void fail_writer(Part& part) {
    try {
      part.write([](auto&) { throw std::runtime_error("writer failed"); });
      ADD_FAILURE() << "the failing writer did not throw";
    } catch (const std::runtime_error&) {
    }
  }
  // Each poison helper fails a writer on one part only: the summary, the recent errors or the GPU
  // list.
  static void poison_summary(const StatusState& s) { fail_writer(*s.summary_); }
  static void poison_errors(const StatusState& s) { fail_writer(*s.last_errors_); }
  static void poison_gpus(const StatusState& s) { fail_writer(*s.gpus_); }
};

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// The shared health flag starts true, which is why a fresh snapshot expects healthy to be true.
StatusState fresh() {
  return StatusState::create(std::make_shared<std::atomic<bool>>(true));
}

TEST(StatusState, FreshStateSnapshotsToInitialValues) {
  StatusSnapshot expected;
  expected.healthy = true;
  EXPECT_EQ(fresh().snapshot(), expected);

  // With a false flag the snapshot reads false; storing true through the creator's pointer then
  // changes later snapshots, so health is read from the flag at each snapshot.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  StatusState state = StatusState::create(flag);
  EXPECT_FALSE(state.snapshot().healthy);
  flag->store(true);
  EXPECT_TRUE(state.snapshot().healthy) << "the state shares the creator's flag";
}

TEST(StatusState, CopiesShareEveryPart) {
  StatusState a = fresh();
  StatusState b = a;
  b.set_last_scrape(42);
  b.set_cpu_package_power("pkg0", 5.0);
  // swap_degraded is an atomic reached through the copy, and the original's snapshot sees it set.
  b.swap_degraded().store(true);
  StatusSnapshot s = a.snapshot();
  EXPECT_EQ(s.last_scrape_unix_ms, 42u);
  ASSERT_EQ(s.cpu_package_power_watts.size(), 1u);
  EXPECT_TRUE(s.swap_degraded);
}

TEST(StatusState, OneMinuteLoadIsStoredInThousandthsTruncatedAndSaturated) {
  struct Case {
    double load;
    double expected;
  };
  // 1.2345 becomes 1234 thousandths and reads back 1.234, so the value is truncated, not rounded;
  // 0.0009 becomes 0; negatives and NaN give 0; 1e300 and infinity saturate at the u64 maximum and
  // read back divided by 1000.
  const Case cases[] = {
      {1.2345, 1.234},          {-0.5, 0.0},  {kNaN, 0.0}, {0.0009, 0.0},
      {0.001, 0.001},           {-kInf, 0.0}, {2.0, 2.0},  {1e300, kMaxU64 / 1000.0},
      {kInf, kMaxU64 / 1000.0},
  };
  for (const Case& c : cases) {
    StatusState state = fresh();
    state.set_cpu_summary(std::nullopt, std::nullopt, c.load, std::nullopt, std::nullopt,
                          std::nullopt);
    EXPECT_EQ(state.snapshot().load_avg_1m, c.expected) << "load " << c.load;
  }
}

TEST(StatusState, SaturatingConversion) {
  EXPECT_EQ(saturating_u64(kNaN), 0u);
  EXPECT_EQ(saturating_u64(-1.0), 0u);
  // Conversion truncates toward zero, so 0.999 gives 0 and 1.999 gives 1.
  EXPECT_EQ(saturating_u64(0.999), 0u);
  EXPECT_EQ(saturating_u64(1.999), 1u);
  // This is the largest double below 2^64 and converts exactly; 2^64 itself is out of range and
  // saturates.
  EXPECT_EQ(saturating_u64(18446744073709549568.0), 18446744073709549568u);
  EXPECT_EQ(saturating_u64(18446744073709551616.0), kMaxU64);
  EXPECT_EQ(saturating_u64(kInf), kMaxU64);
}

TEST(StatusState, SummarySettersReplaceTheirFieldsAbsentOnesIncluded) {
  StatusState state = fresh();
  state.set_cpu_summary(8, 12.5, 1.0, 0.5, 0.25, 1000);
  state.set_memory_summary(100, 60, 40, 3);
  state.set_disk_summary(500, 200, 77);
  state.set_network_summary("eth0", 1.5, 2.5, 0.0);
  state.set_app_metrics(33.0);
  StatusSnapshot s = state.snapshot();
  EXPECT_EQ(s.cpu_cores, 8u);
  EXPECT_EQ(s.cpu_util_percent, 12.5);
  EXPECT_EQ(s.load_avg_5m, 0.5);
  EXPECT_EQ(s.load_avg_15m, 0.25);
  EXPECT_EQ(s.uptime_seconds, 1000u);
  EXPECT_EQ(s.mem_free_bytes, 40u);
  EXPECT_EQ(s.swap_used_bytes, 3u);
  EXPECT_EQ(s.disk_root_io_time_ms, 77u);
  EXPECT_EQ(s.primary_nic, "eth0");
  EXPECT_EQ(s.net_drops_per_sec, 0.0);
  EXPECT_EQ(s.app_tokens_per_sec, 33.0);

  // Passing nullopt clears a field, because each setter replaces all of its own fields;
  // mem_free_bytes goes back to absent rather than keeping 40.
  state.set_memory_summary(100, 60, std::nullopt, 3);
  state.set_network_summary(std::nullopt, std::nullopt, 2.5, std::nullopt);
  s = state.snapshot();
  EXPECT_EQ(s.mem_total_bytes, 100u);
  EXPECT_EQ(s.mem_free_bytes, std::nullopt);
  EXPECT_EQ(s.primary_nic, std::nullopt);
  EXPECT_EQ(s.net_tx_bytes_per_sec, 2.5);
  EXPECT_EQ(s.cpu_cores, 8u) << "other setters' fields are left alone";
}

TEST(StatusState, RecentErrorsKeepTheLastTenOldestFirst) {
  StatusState state = fresh();
  // Eleven errors go into a ten-entry list, so c1 is dropped, leaving c2 at the front and c11 at
  // the back.
  for (uint64_t i = 1; i <= 11; ++i) {
    state.record_error("c" + std::to_string(i), "failed " + std::to_string(i), i * 1000);
  }
  StatusSnapshot s = state.snapshot();
  ASSERT_EQ(s.last_errors.size(), 10u);
  EXPECT_EQ(s.last_errors.front(), (CollectorError{"c2", "failed 2", 2000}));
  EXPECT_EQ(s.last_errors.back(), (CollectorError{"c11", "failed 11", 11000}));
}

TEST(StatusState, PackagePowerUpdatesInPlaceOrAppends) {
  StatusState state = fresh();
  // Names match exactly: the second "A" updates its entry in place, keeping its position.
  state.set_cpu_package_power("A", 10.0);
  state.set_cpu_package_power("B", 20.0);
  state.set_cpu_package_power("A", 11.0);
  EXPECT_EQ(state.snapshot().cpu_package_power_watts,
            (std::vector<PackagePower>{{"A", 11.0}, {"B", 20.0}}));
  // Matching is case-sensitive, so "a" is appended as a new entry.
  state.set_cpu_package_power("a", 1.0);
  EXPECT_EQ(state.snapshot().cpu_package_power_watts,
            (std::vector<PackagePower>{{"A", 11.0}, {"B", 20.0}, {"a", 1.0}}));
}

TEST(StatusState, ListsAreReplacedWhole) {
  StatusState state = fresh();
  state.set_cpu_temperatures({{"core0", 40.0}, {"core1", 41.0}});
  state.set_cpu_temperatures({{"pkg", 50.0}});
  GpuStatus gpu;
  gpu.gpu = "0";
  state.set_gpu_statuses({gpu, gpu});
  gpu.gpu = "1";
  state.set_gpu_statuses({gpu});
  StatusSnapshot s = state.snapshot();
  EXPECT_EQ(s.cpu_temperatures, (std::vector<TemperatureReading>{{"pkg", 50.0}}));
  ASSERT_EQ(s.gpus.size(), 1u);
  EXPECT_EQ(s.gpus[0].gpu, "1");
}

TEST(StatusState, NodePowerAndTokensPerWatt) {
  struct Case {
    uint64_t microwatts;
    std::optional<double> tokens;
    std::optional<double> watts;
    std::optional<double> per_watt;
  };
  // Zero microwatts gives no watts and no per-watt value; 2,500,000 µW is 2.5 W, and 100 tokens/s
  // over 2.5 W gives 40; without tokens the per-watt value is absent; zero tokens gives 0.
  const Case cases[] = {
      {0, 100.0, std::nullopt, std::nullopt},
      {2'500'000, 100.0, 2.5, 40.0},
      {2'500'000, std::nullopt, 2.5, std::nullopt},
      {2'500'000, 0.0, 2.5, 0.0},
  };
  for (const Case& c : cases) {
    StatusState state = fresh();
    state.node_power_microwatts().store(c.microwatts);
    if (c.tokens) state.set_app_metrics(*c.tokens);
    StatusSnapshot s = state.snapshot();
    EXPECT_EQ(s.node_power_watts, c.watts) << c.microwatts;
    EXPECT_EQ(s.app_tokens_per_watt, c.per_watt) << c.microwatts;
  }
}

TEST(StatusState, NodePowerFromWattsSaturates) {
  struct Case {
    double watts;
    uint64_t microwatts;
  };
  // Each case overwrites the earlier 7: 2.5 W gives 2,500,000 µW; NaN, negative and zero give 0;
  // 1e300 saturates at the u64 maximum.
  const Case cases[] = {{2.5, 2'500'000}, {kNaN, 0}, {-3.0, 0}, {1e300, kMaxU64}, {0.0, 0}};
  for (const Case& c : cases) {
    StatusState state = fresh();
    state.node_power_microwatts().store(7);
    state.set_node_power_watts(c.watts);
    EXPECT_EQ(state.node_power_microwatts().load(), c.microwatts) << c.watts;
  }
}

// The score is the number of degraded flags raised among disk, swap and network; each update
// pushes it to the registry gauge, and the snapshot reports the same count.
TEST(StatusState, DegradationScoreCountsRaisedFlags) {
  Result<metrics::MetricsRegistry> registry = metrics::MetricsRegistry::create();
  ASSERT_TRUE(registry.ok()) << registry.error().render();
  StatusState state = fresh();
  state.update_degradation_score(*registry);
  EXPECT_EQ(registry->degradation_score.get(), 0.0);
  state.disk_degraded().store(true);
  state.swap_degraded().store(true);
  state.update_degradation_score(*registry);
  EXPECT_EQ(registry->degradation_score.get(), 2.0);
  StatusSnapshot s = state.snapshot();
  EXPECT_EQ(s.degradation_score, 2u);
  EXPECT_TRUE(s.disk_degraded);
  EXPECT_FALSE(s.network_degraded);
  EXPECT_TRUE(s.swap_degraded);
  state.network_degraded().store(true);
  state.update_degradation_score(*registry);
  EXPECT_EQ(registry->degradation_score.get(), 3.0);
}

TEST(StatusState, PoisonedPartsAreSkippedAndReadEmptyWhileOthersWork) {
  StatusState state = fresh();
  state.set_cpu_summary(4, 10.0, 1.0, 2.0, 3.0, 50);
  state.record_error("cpu", "first", 1);
  GpuStatus gpu;
  gpu.gpu = "0";
  state.set_gpu_statuses({gpu});

  // After this, writes to the summary, the error list and the GPU list are ignored and read as
  // empty; temperatures and the last scrape live in other parts and keep working.
  StatusStateTestAccess::poison_summary(state);
  StatusStateTestAccess::poison_errors(state);
  StatusStateTestAccess::poison_gpus(state);

  // The one-minute load still takes 1.5 from this call, although the rest of the call's fields are
  // dropped.
  state.set_cpu_summary(8, 20.0, 1.5, 2.0, 3.0, 60);
  state.set_memory_summary(1, 2, 3, 4);
  state.record_error("cpu", "second", 2);
  state.set_gpu_statuses({gpu, gpu});
  state.set_cpu_temperatures({{"t", 30.0}});
  state.set_last_scrape(99);

  StatusSnapshot s = state.snapshot();
  EXPECT_EQ(s.load_avg_1m, 1.5) << "the one-minute load is stored outside the summary lock";
  EXPECT_EQ(s.cpu_cores, std::nullopt);
  EXPECT_EQ(s.load_avg_5m, std::nullopt);
  EXPECT_EQ(s.mem_total_bytes, std::nullopt);
  EXPECT_TRUE(s.last_errors.empty());
  EXPECT_TRUE(s.gpus.empty());
  EXPECT_EQ(s.cpu_temperatures, (std::vector<TemperatureReading>{{"t", 30.0}}));
  EXPECT_EQ(s.last_scrape_unix_ms, 99u);
}

}  // namespace
}  // namespace agent_core::status
