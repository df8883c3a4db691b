/*
 * Checks the memory collector against fixture host files. Each test builds a harness over the base
 * fixture and takes a first reading. It then rewrites or removes /proc/meminfo or /proc/vmstat and
 * collects again with the same collector. Byte gauges and the status summary are compared with the
 * fixture's kB figures times 1024. Paging counters add up the growth between readings, and a spike
 * flag is set by a large growth within one reading.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "collectors/memory.hpp"
#include "metrics/registry.hpp"
#include "status/state.hpp"
#include "support/collect_once.hpp"
#include "support/host_fixture.hpp"

namespace collectors = agent_core::collectors;
using korven_test::gathered_value;

namespace {

// One collector with a registry and status of its own. Status is a member declared before the
// collector, so it exists when the constructor body hands it over.
struct MemoryHarness {
  korven_test::HostFixture host;
  agent_core::metrics::MetricsRegistry registry =
      agent_core::metrics::MetricsRegistry::create().value();
  agent_core::status::StatusState status =
      agent_core::status::StatusState::create(std::make_shared<std::atomic<bool>>(true));
  std::unique_ptr<collectors::MemoryCollector> collector;

  MemoryHarness() {
    // Loaded before the collector is built, so the paths it receives already hold the base
    // readings.
    host.load("memory/base");
    agent_core::collectors::CollectorEnv env;
    env.paths = host.paths();
    collector = std::make_unique<collectors::MemoryCollector>(status, env);
  }
  // A failing ASSERT in this helper returns from the helper only, not from the calling test.
  void collect() { ASSERT_TRUE(korven_test::collect_once(*collector, registry).ok()); }
  double value(const char* family) const { return gathered_value(registry, family).value(); }
};

}  // namespace

// Used memory is MemTotal minus MemAvailable: 16384000 − 8192000 = 8192000 kB. Swap used is
// SwapTotal minus SwapFree: 4194304 − 4094304 = 100000 kB.
TEST(MemoryCollector, SizesAndSummary) {
  MemoryHarness h;
  EXPECT_EQ(h.collector->name(), "memory");
  h.collect();
  const struct {
    const char* family;
    double bytes;
  } expected[] = {
      {"korven_memory_total_bytes", 16384000.0 * 1024},
      {"korven_memory_used_bytes", (16384000.0 - 8192000.0) * 1024},
      {"korven_memory_free_bytes", 2048000.0 * 1024},
      {"korven_memory_available_bytes", 8192000.0 * 1024},
      {"korven_memory_buffers_bytes", 512000.0 * 1024},
      {"korven_memory_cached_bytes", 4096000.0 * 1024},
      {"korven_swap_total_bytes", 4194304.0 * 1024},
      {"korven_swap_free_bytes", 4094304.0 * 1024},
      {"korven_swap_used_bytes", 100000.0 * 1024},
      // The first paging reading adds nothing and is no spike.
      {"korven_page_in_bytes_total", 0.0},
      {"korven_page_out_bytes_total", 0.0},
      {"korven_swap_degradation_spike", 0.0},
  };
  for (const auto& e : expected) EXPECT_EQ(h.value(e.family), e.bytes) << e.family;
  const auto snap = h.status.snapshot();
  EXPECT_EQ(snap.mem_total_bytes, std::optional<uint64_t>(16384000ull * 1024));
  EXPECT_EQ(snap.mem_used_bytes, std::optional<uint64_t>(8192000ull * 1024));
  EXPECT_EQ(snap.mem_free_bytes, std::optional<uint64_t>(2048000ull * 1024));
  EXPECT_EQ(snap.swap_used_bytes, std::optional<uint64_t>(100000ull * 1024));
  // The first paging reading sets no spike, so the status flag stays clear.
  EXPECT_FALSE(h.status.swap_degraded().load());
}

// Each case takes a base reading first, so a gauge whose line is missing or unparsable still shows
// its base value. The summary's swap figure is nullopt whenever either swap line is missing.
TEST(MemoryCollector, MeminfoShapes) {
  struct Case {
    const char* name;
    std::optional<std::string> meminfo;  // nothing: the file is missing
    std::optional<uint64_t> swap_used;   // in the summary
    double swap_total_gauge, swap_used_gauge, used_gauge, cached_gauge;
  } cases[] = {
      // Gauges of missing names keep the values of the base reading.
      {"swap lines absent", "MemTotal: 100 kB\nMemFree: 10 kB\nMemAvailable: 40 kB\n", std::nullopt,
       4194304.0 * 1024, 100000.0 * 1024, 60.0 * 1024, 4096000.0 * 1024},
      {"SwapTotal without SwapFree", "MemTotal: 100 kB\nMemAvailable: 40 kB\nSwapTotal: 8 kB\n",
       std::nullopt, 8.0 * 1024, 100000.0 * 1024, 60.0 * 1024, 4096000.0 * 1024},
      {"SwapFree larger than SwapTotal",
       "MemTotal: 100 kB\nMemAvailable: 40 kB\nSwapTotal: 8 kB\nSwapFree: 9 kB\n", 0, 8.0 * 1024,
       0.0, 60.0 * 1024, 4096000.0 * 1024},
      {"available above total gives used 0",
       "MemTotal: 100 kB\nMemAvailable: 400 kB\nCached: x kB\nSwapTotal: 8 kB\nSwapFree: 2 kB\n",
       6 * 1024, 8.0 * 1024, 6.0 * 1024, 0.0, 4096000.0 * 1024},
      {"file missing", std::nullopt, std::nullopt, 4194304.0 * 1024, 100000.0 * 1024,
       (16384000.0 - 8192000.0) * 1024, 4096000.0 * 1024},
  };
  // A fresh harness per case keeps one case's readings out of the next.
  for (const auto& c : cases) {
    MemoryHarness h;
    h.collect();
    if (c.meminfo) {
      h.host.write("proc/meminfo", *c.meminfo);
    } else {
      h.host.remove("proc/meminfo");
    }
    h.collect();
    // Where SwapFree exceeds SwapTotal, used swap is 0 in both summary and gauge. With SwapTotal 8
    // and SwapFree 2 it is 6 kB. MemAvailable 400 above MemTotal 100 also gives used 0, and
    // "Cached: x" leaves the base cached value.
    EXPECT_EQ(h.status.snapshot().swap_used_bytes, c.swap_used) << c.name;
    EXPECT_EQ(h.value("korven_swap_total_bytes"), c.swap_total_gauge) << c.name;
    EXPECT_EQ(h.value("korven_swap_used_bytes"), c.swap_used_gauge) << c.name;
    EXPECT_EQ(h.value("korven_memory_used_bytes"), c.used_gauge) << c.name;
    EXPECT_EQ(h.value("korven_memory_cached_bytes"), c.cached_gauge) << c.name;
  }
}

// Traced from the base: 11240 − 1000 = 10240 KiB = 10485760 bytes, exactly 10 MiB, so no spike.
// Then 21481 − 11240 = 10241 KiB = 10486784 bytes, which is a spike. A page-out growth of 12241 −
// 2000 = 10241 KiB is a spike on its own.
TEST(MemoryCollector, PagingDeltasAndSpikes) {
  // Successive vmstat readings (KiB) after the base reading of pgpgin 1000, pgpgout 2000.
  const struct Step {
    const char* name;
    std::optional<std::string> vmstat;
    double in_total, out_total;  // bytes added so far
    bool spike;
  } steps[] = {
      {"exactly 10 MiB is no spike", "pgpgin 11240\npgpgout 2000\n", 10485760.0, 0.0, false},
      {"one KiB more is a spike", "pgpgin 21481\npgpgout 2000\n", 20972544.0, 0.0, true},
      {"the spike lasts one reading", "pgpgin 21481\npgpgout 2000\n", 20972544.0, 0.0, false},
      {"page-out spike alone", "pgpgin 21481\npgpgout 12241\n", 20972544.0, 10486784.0, true},
      {"invalid value changes nothing", "pgpgin 9\npgpgout x\n", 20972544.0, 10486784.0, true},
      {"missing file changes nothing", std::nullopt, 20972544.0, 10486784.0, true},
      {"going backwards adds 0", "pgpgin 5\npgpgout 12241\n", 20972544.0, 10486784.0, false},
      {"the lower value is the new reference", "pgpgin 15\npgpgout 12241\n", 20972544.0 + 10240.0,
       10486784.0, false},
      {"a missing pgpgout line adds nothing", "pgpgin 15\n", 20982784.0, 10486784.0, false},
      {"its return counts from the last value read", "pgpgin 15\npgpgout 12251\n", 20982784.0,
       10486784.0 + 10240.0, false},
  };
  // One harness for all steps, so totals add up and each step's reference is the value the
  // previous valid step left.
  MemoryHarness h;
  h.collect();
  for (const auto& s : steps) {
    if (s.vmstat) {
      h.host.write("proc/vmstat", *s.vmstat);
    } else {
      h.host.remove("proc/vmstat");
    }
    h.collect();
    EXPECT_EQ(h.value("korven_page_in_bytes_total"), s.in_total) << s.name;
    EXPECT_EQ(h.value("korven_page_out_bytes_total"), s.out_total) << s.name;
    EXPECT_EQ(h.value("korven_swap_degradation_spike"), s.spike ? 1.0 : 0.0) << s.name;
    // The status flag follows the gauge. It stays set across the invalid and missing readings and
    // clears only when a valid reading grows by no more than the threshold.
    EXPECT_EQ(h.status.swap_degraded().load(), s.spike) << s.name;
  }
}
