/*
 * Tests the orchestrator's placement, assignment, tick and registration behaviour. Small helpers
 * build devices, tasks and configs with fixed defaults, so each case varies only the fields it is
 * about. Placement tests check eligibility by kind and load, the exact bits of the score, and how
 * ties, NaN and minus infinity are treated when a device is picked. Assignment and tick tests
 * install a debug test logger and capture stdout, then check how loads rise, how new loads and ids
 * are written, and the order in which enabled hooks log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>

#include "base/logging.hpp"
#include "orchestrator.hpp"
#include "support/test_logging.hpp"
#include "text/format.hpp"

using namespace korven_orchestrator;

namespace {

// Fields go in the order id, kind, peak TFLOPS, memory GB, idle watts, max watts, load. Every
// device gets 16 GB, 50 W idle and 300 W max, so two helper devices score alike unless their load
// or TFLOPS differ.
Device device(std::string id, DeviceKind kind = DeviceKind::gpu, double load = 0.0,
              double tflops = 1.0) {
  return Device{std::move(id), kind, tflops, 16.0, 50.0, 300.0, load};
}

// Fields go in the order id, flops, bytes, latency class, preferred kinds. Every task moves 1e9
// bytes at medium latency. A nullopt kinds list means no preference, while an empty list admits no
// device, as the eligibility cases check.
Task task(std::string id, double flops = 2e12,
          std::optional<std::vector<DeviceKind>> kinds = std::nullopt) {
  return Task{std::move(id), flops, 1e9, LatencyClass::medium, std::move(kinds)};
}

// Sets every feature hook together. Tests pass false to keep the log down to assignment lines, and
// true to check that all hooks run in order.
agent_core::config::OrchestratorConfig all_hooks(bool on) {
  agent_core::config::OrchestratorConfig c;
  c.enabled = true;
  c.enable_zombie_reaper = on;
  c.enable_turbo_mode = on;
  c.enable_bin_packing = on;
  c.enable_flash_preemption = on;
  c.enable_dataset_prefetch = on;
  c.enable_bandwidth_reserve = on;
  c.enable_fs_cleanup = on;
  return c;
}

}  // namespace

// Each case is checked twice, against is_eligible and through a one-device orchestrator, so the
// picker must agree with eligibility. The load cutoff sits at 0.95: exactly 0.95 is refused and
// 0.9499 is admitted.
TEST(Placement, EligibilityByKindAndLoad) {
  struct Case {
    const char* what;
    Device dev;
    std::optional<std::vector<DeviceKind>> kinds;
    bool eligible;
  } cases[] = {
      {"no preference", device("a"), std::nullopt, true},
      {"empty preference admits nothing", device("a"), std::vector<DeviceKind>{}, false},
      {"kind listed", device("a", DeviceKind::npu), std::vector{DeviceKind::cpu, DeviceKind::npu},
       true},
      {"kind not listed", device("a", DeviceKind::cpu), std::vector{DeviceKind::gpu}, false},
      {"load exactly 0.95", device("a", DeviceKind::gpu, 0.95), std::nullopt, false},
      {"load 0.9499", device("a", DeviceKind::gpu, 0.9499), std::nullopt, true},
      {"load above 1", device("a", DeviceKind::gpu, 1.5), std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_eligible(c.dev, task("t", 1, c.kinds)), c.eligible) << c.what;
    auto o = Orchestrator::create({c.dev}, all_hooks(false));
    EXPECT_EQ(o.pick_device_for_task(task("t", 1, c.kinds)).has_value(), c.eligible) << c.what;
  }
}

TEST(Placement, LessLoadedDeviceWinsAndNaNNeverWins) {
  // Both devices are alike except for load, so the test expects the one at 0.0 to beat the one at
  // 0.6.
  auto o = Orchestrator::create({device("busy", DeviceKind::gpu, 0.6), device("idle")},
                                all_hooks(false));
  EXPECT_EQ(o.pick_device_for_task(task("t")), "idle");

  Device broken = device("nan");
  // A NaN maximum power makes the score NaN. The picker must skip such a device, both when it
  // stands alone and when it sits next to a valid device at 0.5 load.
  broken.power_watts_max = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(placement_score(broken, task("t"))));
  auto only_nan = Orchestrator::create({broken}, all_hooks(false));
  EXPECT_FALSE(only_nan.pick_device_for_task(task("t")).has_value());
  auto with_nan =
      Orchestrator::create({broken, device("ok", DeviceKind::gpu, 0.5)}, all_hooks(false));
  EXPECT_EQ(with_nan.pick_device_for_task(task("t")), "ok");
}

TEST(Placement, ScoreIsExactToTheLastBit) {
  // Worked out apart from this code in exact rational arithmetic, rounding once per step of the
  // formula. Most rows change if a fused multiply-add is split or the terms are reordered.
  struct Case {
    const char* what;
    double load, tflops, idle, max, flops, bytes;
    LatencyClass latency;
    double score;
  } cases[] = {
      {"idle device", 0.0, 1.0, 50.0, 300.0, 2e12, 1e9, LatencyClass::medium, -141.70000000000002},
      {"fused power and transfer", 0.1, 83.0, 60.0, 400.0, 3e12, 3e9, LatencyClass::high,
       -5.499377510040161},
      {"fused, odd load", 0.123, 19.5, 60.0, 300.0, 2e12, 1.1e10, LatencyClass::medium,
       -14.647388492047485},
      {"raised load capped at full power", 0.85, 312.0, 50.0, 350.0, 2e12, 1.1e10,
       LatencyClass::low, -14.148429487179486},
      {"capacity floored at a tenth of the peak", 0.9, 19.5, 60.0, 300.0, 3e12, 7e9,
       LatencyClass::high, -327.1203846153846},
      {"zero peak floored at 1e-6", 0.3, 0.0, 50.0, 300.0, 1e3, 0.0, LatencyClass::low,
       -122900000000.04498},
      {"no work: load and transfer terms only", 0.45, 2.5, 72.5, 700.0, 0.0, 3e9,
       LatencyClass::medium, -1.00125},
  };
  for (const auto& c : cases) {
    // Kind and memory are fixed here, so each row tests only the score's inputs: load, peak, idle
    // and max power, flops, bytes and latency class.
    Device d{"d", DeviceKind::gpu, c.tflops, 16.0, c.idle, c.max, c.load};
    Task t{"t", c.flops, c.bytes, c.latency, std::nullopt};
    const double got = placement_score(d, t);
    // Exact equality is used on purpose rather than DOUBLE_EQ. Seventeen significant digits print
    // the whole double on failure.
    EXPECT_EQ(got, c.score) << c.what << std::setprecision(17) << ": got " << got;
  }
}

TEST(Placement, EqualScoresGoToTheFirstDeviceInTableOrder) {
  // Records that differ only where the score does not look (kind, memory) score alike.
  Device large = device("c");
  large.mem_gb = 80.0;
  auto o = Orchestrator::create(
      {device("a"), device("b", DeviceKind::npu), large, device("d", DeviceKind::cpu)},
      all_hooks(false));
  std::vector<std::string> order;
  // Ids are collected in the order devices() iterates, so the expected winner is the first entry
  // of that order, whatever the container's ordering is.
  for (const auto& [id, d] : o.devices()) order.push_back(id);
  ASSERT_EQ(order.size(), 4u);
  // Devices a and d differ only in kind, which the score ignores, so their scores must be equal.
  EXPECT_EQ(placement_score(o.devices().at("a"), task("t")),
            placement_score(o.devices().at("d"), task("t")));
  EXPECT_EQ(o.pick_device_for_task(task("t")), order.front());

  // A score of minus infinity never wins, not even against nothing.
  const Task endless = task("t", std::numeric_limits<double>::infinity());
  EXPECT_EQ(placement_score(device("a"), endless), -std::numeric_limits<double>::infinity());
  EXPECT_FALSE(o.pick_device_for_task(endless).has_value());
}

// Worked example: a 2e12-flop task on a 1 TFLOPS device at zero load adds 0.5, the per-assignment
// cap. A second such task brings the load to 1.0, where it saturates.
TEST(Assignment, ShareIsCappedAndLoadSaturates) {
  korven_test::install_test_logger(agent_core::LogLevel::Debug);
  auto o = Orchestrator::create(
      {device("g", DeviceKind::gpu, 0.0, 1.0), device("z", DeviceKind::gpu, 0.0, 0.0),
       device("h", DeviceKind::gpu, 0.9, 100.0)},
      all_hooks(false));
  testing::internal::CaptureStdout();
  o.register_assignment("g", task("t1", 2e12));
  EXPECT_DOUBLE_EQ(o.devices().at("g").current_load, 0.5);
  o.register_assignment("g", task("t2", 2e12));
  EXPECT_DOUBLE_EQ(o.devices().at("g").current_load, 1.0);
  // At load 1.0 device g is above the 0.95 cutoff, so a GPU-only task must not land on it.
  EXPECT_FALSE(o.pick_device_for_task(task("t3", 1, std::vector{DeviceKind::gpu})) == "g");
  // Zero peak: infinite or undefined quotient counts as the 0.5 cap.
  o.register_assignment("z", task("t4", 1e12));
  EXPECT_DOUBLE_EQ(o.devices().at("z").current_load, 0.5);
  o.register_assignment("z", task("t5", 0));
  EXPECT_DOUBLE_EQ(o.devices().at("z").current_load, 1.0);
  // Load 0.9 plus the 0.5 cap would give 1.4, which saturates at 1.0.
  o.register_assignment("h", task("t6", 1e15));
  EXPECT_DOUBLE_EQ(o.devices().at("h").current_load, 1.0);
  // An unknown id is expected to change nothing and log no line naming it.
  o.register_assignment("missing", task("t7"));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(
      log.find("korven_orchestrator: Configuration update: Assigned t1 to g (New Load: 50.0%)"),
      std::string::npos);
  EXPECT_NE(log.find("Assigned t2 to g (New Load: 100.0%)"), std::string::npos);
  EXPECT_EQ(log.find("missing"), std::string::npos);
}

// The new load is written with one decimal and every digit, however far a registration put it
// from the usual range; its sign stays, even on a load that shows as zero.
TEST(Assignment, NewLoadIsLoggedWhole) {
  korven_test::install_test_logger(agent_core::LogLevel::Debug);
  auto o = Orchestrator::create(
      {device("far", DeviceKind::gpu, -1e300, 1.0), device("near", DeviceKind::gpu, -1e-5, 1.0)},
      all_hooks(false));
  testing::internal::CaptureStdout();
  // Zero-flop tasks on a 1 TFLOPS device add nothing, so each logged load is the registered one
  // times 100.
  o.register_assignment("far", task("t1", 0));
  o.register_assignment("near", task("t2", 0));
  const std::string log = testing::internal::GetCapturedStdout();
  const std::string start = "Assigned t1 to far (New Load: ";
  const size_t at = log.find(start);
  ASSERT_NE(at, std::string::npos) << log;
  const size_t from = at + start.size();
  const std::string shown = log.substr(from, log.find("%)", from) - from);
  EXPECT_EQ(shown.substr(shown.size() - 2), ".0");
  // Parsing the shown text back must give exactly -1e302, so the formatter must print every digit
  // rather than fall back to exponent form.
  EXPECT_EQ(agent_core::text::parse_f64(shown), -1e300 * 100.0) << shown;
  // A load of -1e-5 becomes -0.001 percent, which rounds to one decimal as -0.0 with its sign
  // kept.
  EXPECT_NE(log.find("Assigned t2 to near (New Load: -0.0%)"), std::string::npos) << log;
}

TEST(Assignment, ControlCharactersInIdsCannotForgeLogLines) {
  korven_test::install_test_logger(agent_core::LogLevel::Debug);
  auto o = Orchestrator::create({device("g\nFAKE")}, all_hooks(false));
  testing::internal::CaptureStdout();
  o.register_assignment("g\nFAKE", task("t\r1"));
  std::string log = testing::internal::GetCapturedStdout();
  // The carriage return and newline are expected as backslash escapes, and the whole capture holds
  // one newline, so one log line.
  EXPECT_NE(log.find("Assigned t\\r1 to g\\nFAKE"), std::string::npos);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST(Tick, RetriesInQueueOrderPlacesWhatFitsAndRunsHooks) {
  korven_test::install_test_logger(agent_core::LogLevel::Debug);
  // With no devices, the first tick can place nothing, and all three tasks must stay queued in
  // their original order.
  auto o = Orchestrator::create({}, all_hooks(true));
  o.enqueue(task("a"));
  o.enqueue(task("never", 1, std::vector<DeviceKind>{}));
  o.enqueue(task("b"));
  testing::internal::CaptureStdout();
  o.tick();
  ASSERT_EQ(o.pending().size(), 3u);
  EXPECT_EQ(o.pending()[0].id, "a");
  EXPECT_EQ(o.pending()[1].id, "never");
  EXPECT_EQ(o.pending()[2].id, "b");

  o.upsert_device(device("g"));
  // After g is added, a and b are placed in queue order, while "never" stays queued because its
  // empty preference admits no device.
  o.tick();
  ASSERT_EQ(o.pending().size(), 1u);
  EXPECT_EQ(o.pending()[0].id, "never");
  // Two 2e12 tasks on a 1 TFLOPS device: the second saw the raised load of the first.
  EXPECT_DOUBLE_EQ(o.devices().at("g").current_load, 1.0);
  std::string log = testing::internal::GetCapturedStdout();
  // The count is from the first tick, which saw three pending tasks.
  EXPECT_NE(log.find("Tick: Checking 3 pending tasks..."), std::string::npos);

  const char* hooks[] = {
      "korven_orchestrator::features::reaper: Running Zombie Reaper...",
      "korven_orchestrator::features::turbo: Running Turbo Mode...",
      "korven_orchestrator::features::packing: Running Smart Bin Packing...",
      "korven_orchestrator::features::preemption: Running Flash Preemption...",
      "korven_orchestrator::features::prefetch: Running Dataset Prefetcher...",
      "korven_orchestrator::features::traffic: Running Bandwidth Reserves...",
      "korven_orchestrator::features::cleanup: Running NVMe Cleanup...",
  };
  // Each hook line is searched from the previous match, so the hooks must log in exactly this
  // order.
  size_t at = 0;
  for (const char* hook : hooks) {
    size_t found = log.find(hook, at);
    ASSERT_NE(found, std::string::npos) << hook;
    at = found;
  }
}

TEST(Tick, EmptyQueueStillRunsOnlyTheEnabledHooks) {
  korven_test::install_test_logger(agent_core::LogLevel::Debug);
  auto config = all_hooks(false);
  config.enable_fs_cleanup = true;
  auto o = Orchestrator::create({}, config);
  testing::internal::CaptureStdout();
  o.tick();
  std::string log = testing::internal::GetCapturedStdout();
  // With an empty queue, tick writes no checking line, yet the one enabled hook still runs and the
  // disabled ones do not.
  EXPECT_EQ(log.find("Tick: Checking"), std::string::npos);
  EXPECT_NE(log.find("Running NVMe Cleanup..."), std::string::npos);
  EXPECT_EQ(log.find("Running Zombie Reaper..."), std::string::npos);
}

TEST(Registration, SameIdReplacesTheWholeRecord) {
  auto o = Orchestrator::create({}, all_hooks(false));
  // upsert_device returns the device count, so the same id returned as 1 again means it replaced
  // the record rather than adding one.
  EXPECT_EQ(o.upsert_device(device("g")), 1u);
  o.register_assignment("g", task("t"));
  EXPECT_EQ(o.upsert_device(device("g", DeviceKind::gpu, 0.1)), 1u);
  // The load raised by the assignment is gone, because the new record's 0.1 replaces the whole
  // record.
  EXPECT_DOUBLE_EQ(o.devices().at("g").current_load, 0.1);
  auto m = o.summary();
  EXPECT_EQ(m.device_count, m.devices.size());
}
