/*
 * Tests the CPU collector against fixture files that stand in for the host's proc tree. CpuHarness
 * first writes or loads those files, then builds the collector with the fixture's paths, an
 * optional two-thread blocking pool and a rate of 100 ticks per second. collect runs one
 * collection into the registry and status state. Between collections the tests change the files
 * and check how counters, gauges and the status snapshot move, including across corrupt, short and
 * absent readings.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

#include "collectors/cpu.hpp"
#include "metrics/registry.hpp"
#include "runtime/blocking.hpp"
#include "status/state.hpp"
#include "support/collect_once.hpp"
#include "support/host_fixture.hpp"

namespace collectors = agent_core::collectors;
using korven_test::gathered_series;
using korven_test::gathered_value;
using korven_test::Labels;

namespace {

// pool is declared before collector, so the collector is destroyed first and never outlives the
// pool it was given.
struct CpuHarness {
  korven_test::HostFixture host;
  agent_core::metrics::MetricsRegistry registry =
      agent_core::metrics::MetricsRegistry::create().value();
  agent_core::status::StatusState status =
      agent_core::status::StatusState::create(std::make_shared<std::atomic<bool>>(true));
  std::unique_ptr<agent_core::runtime::BlockingPool> pool;
  std::unique_ptr<collectors::CpuCollector> collector;

  void build(bool with_pool = false) {
    agent_core::collectors::CollectorEnv env;
    env.paths = host.paths();
    if (with_pool) {
      // A pool is made only when asked for. Otherwise env.blocking keeps its default.
      pool = std::make_unique<agent_core::runtime::BlockingPool>(2);
      env.blocking = pool.get();
    }
    collector = std::make_unique<collectors::CpuCollector>(status, env, 100.0);
  }
  // Asserts the collection succeeded. The corrupt, short and absent readings below still pass this
  // check.
  void collect() { ASSERT_TRUE(korven_test::collect_once(*collector, registry).ok()); }
  // Returns the seconds for one state from the cumulative CPU time family, or nullopt until the
  // collector has written that state's series.
  std::optional<double> state_seconds(const char* state) const {
    return gathered_value(registry, "korven_cpu_time_seconds_total", {{"state", state}});
  }
};

}  // namespace

TEST(CpuCollector, ReadingsDeltasAndBadReadings) {
  CpuHarness h;
  h.host.load("cpu/first");
  h.build(/*with_pool=*/true);
  EXPECT_EQ(h.collector->name(), "cpu");

  // First collection: gauges and summary, but no counter moves and no state series exists.
  h.collect();
  EXPECT_EQ(gathered_value(h.registry, "korven_cpu_load_avg_1m"), 0.5);
  EXPECT_EQ(gathered_value(h.registry, "korven_cpu_load_avg_5m"), 0.25);
  EXPECT_EQ(gathered_value(h.registry, "korven_cpu_load_avg_15m"), 0.125);
  // Usage per core needs two readings, so the first reading reports 0 for each core.
  EXPECT_EQ(gathered_value(h.registry, "korven_cpu_usage_percent", {{"core", "0"}}), 0.0);
  EXPECT_EQ(gathered_value(h.registry, "korven_cpu_usage_percent", {{"core", "1"}}), 0.0);
  EXPECT_TRUE(gathered_series(h.registry, "korven_cpu_time_seconds_total").empty());
  EXPECT_EQ(gathered_value(h.registry, "korven_cpu_interrupts_total"), 0.0);
  EXPECT_EQ(gathered_value(h.registry, "korven_cpu_context_switches_total"), 0.0);
  auto snap = h.status.snapshot();
  EXPECT_EQ(snap.cpu_cores, std::optional<uint64_t>(2));
  EXPECT_EQ(snap.cpu_util_percent, std::optional<double>(0.0));
  EXPECT_EQ(snap.uptime_seconds, std::optional<uint64_t>(3600));
  EXPECT_EQ(snap.load_avg_5m, std::optional<double>(0.25));

  // Second reading: 250 user ticks at 100 per second are 2.5 s; iowait and ctxt went back.
  h.host.load("cpu/second");
  h.collect();
  EXPECT_FLOAT_EQ(*gathered_value(h.registry, "korven_cpu_usage_percent", {{"core", "0"}}), 10.0);
  EXPECT_FLOAT_EQ(*gathered_value(h.registry, "korven_cpu_usage_percent", {{"core", "1"}}), 30.0);
  snap = h.status.snapshot();
  // The host figure is the mean of the two cores: (10 + 30) / 2 = 20.
  EXPECT_DOUBLE_EQ(*snap.cpu_util_percent, 20.0);
  EXPECT_EQ(snap.load_avg_1m, 1.5);
  EXPECT_EQ(snap.uptime_seconds, std::optional<uint64_t>(3605));
  const struct {
    const char* state;
    double seconds;
  } after_second[] = {{"user", 2.5},   {"nice", 0.0}, {"system", 1.0},  {"idle", 1.6},
                      {"iowait", 0.0}, {"irq", 0.01}, {"softirq", 0.0}, {"steal", 0.02}};
  for (const auto& s : after_second) {
    ASSERT_TRUE(h.state_seconds(s.state).has_value()) << s.state;
    EXPECT_DOUBLE_EQ(*h.state_seconds(s.state), s.seconds) << s.state;
  }
  EXPECT_EQ(gathered_value(h.registry, "korven_cpu_interrupts_total"), 500.0);
  EXPECT_EQ(gathered_value(h.registry, "korven_cpu_context_switches_total"), 0.0);

  // A letter in the aggregate line: nothing moves and the older reading stays the reference.
  h.host.load("cpu/corrupt");
  h.collect();
  EXPECT_DOUBLE_EQ(*h.state_seconds("user"), 2.5);
  EXPECT_EQ(gathered_value(h.registry, "korven_cpu_interrupts_total"), 500.0);

  // The next good reading spans both intervals; the backwards ctxt became the reference.
  h.host.load("cpu/third");
  h.collect();
  EXPECT_DOUBLE_EQ(*h.state_seconds("user"), 3.5);
  EXPECT_DOUBLE_EQ(*h.state_seconds("idle"), 2.6);
  EXPECT_DOUBLE_EQ(*h.state_seconds("system"), 1.0);
  // The interrupt counter moves another 500 between the second and third readings.
  EXPECT_EQ(gathered_value(h.registry, "korven_cpu_interrupts_total"), 1000.0);
  EXPECT_EQ(gathered_value(h.registry, "korven_cpu_context_switches_total"), 500.0);

  // Absent files: the collection still succeeds, the counters and the last load stay.
  h.host.remove("proc");
  h.collect();
  EXPECT_DOUBLE_EQ(*h.state_seconds("user"), 3.5);
  EXPECT_EQ(h.status.snapshot().load_avg_5m, std::optional<double>(0.75));
  EXPECT_EQ(gathered_value(h.registry, "korven_cpu_load_avg_1m"), 1.5);
}

TEST(CpuCollector, ShortAggregateLineIsSkipped) {
  CpuHarness h;
  // Eight numbers form the full set of times and give the reference of 1 user tick.
  h.host.write("proc/stat", "cpu 1 2 3 4 5 6 7 8\n");
  h.build();
  h.collect();
  // Seven fields: ignored, so the reading has no times and adds nothing.
  h.host.write("proc/stat", "cpu 10 20 30 40 50 60\n");
  // This collection runs on the six-number line.
  h.collect();
  EXPECT_EQ(h.state_seconds("user"), 0.0);
  // The next full reading counts from the last one that had the times.
  h.host.write("proc/stat", "cpu 301 0 0 0 0 0 0 0\n");
  h.collect();
  // 301 ticks against the first reading's 1 is 300 ticks, which at 100 per second is 3.0 s.
  EXPECT_DOUBLE_EQ(*h.state_seconds("user"), 3.0);
}

TEST(CpuCollector, CoreListShapes) {
  struct Case {
    const char* name;
    const char* stat;
    std::optional<uint64_t> cores;
    std::vector<Labels> series;
  } cases[] = {
      {"no per-CPU lines", "cpu 1 1 1 1 1 1 1 1\n", 0, {}},
      {"an offline CPU keeps the kernel numbers",
       "cpu 2 0 0 2\ncpu0 1 0 0 1\ncpu2 1 0 0 1\n",
       2,
       {{{"core", "0"}}, {{"core", "2"}}}},
  };
  for (const auto& c : cases) {
    CpuHarness h;
    h.host.write("proc/stat", c.stat);
    h.build();
    h.collect();
    const auto snap = h.status.snapshot();
    EXPECT_EQ(snap.cpu_cores, c.cores) << c.name;
    // Utilisation is reported only when at least one per-CPU line was read.
    EXPECT_EQ(snap.cpu_util_percent.has_value(), *c.cores > 0) << c.name;
    // Series are labelled by the number after "cpu", not by position, so cpu2 stays core 2.
    EXPECT_EQ(gathered_series(h.registry, "korven_cpu_usage_percent"), c.series) << c.name;
  }
}
