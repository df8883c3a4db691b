#include <sys/stat.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>

#include "collectors/energy_carry.hpp"
#include "collectors/power.hpp"
#include "metrics/registry.hpp"
#include "runtime/blocking.hpp"
#include "status/state.hpp"
#include "support/collect_once.hpp"
#include "support/fixture_tree.hpp"
#include "support/scratch_host.hpp"

namespace agent_core::collectors {
namespace {

using korven_test::collect_once;
using korven_test::first_label_values;
using korven_test::gathered_value;

const std::string kFixture = std::string(KORVEN_FIXTURES_DIR) + "/power";
// Two sockets and two drives: two "coretemp" chips and two "nvme" chips.
const std::string kSharedChipsFixture = std::string(KORVEN_FIXTURES_DIR) + "/power_shared_chips";
const std::string kZone0 = "sys/devices/virtual/powercap/intel-rapl/intel-rapl:0/";
const std::string kHwmon3 = "sys/devices/LNXSYSTM:00/ACPI0000:00/hwmon/hwmon3/";

// Answers ipmitool runs from a script of outcomes; once it runs out, the command is missing.
class ScriptedRunner final : public sys::CommandRunner {
 public:
  void push_watts(const std::string& text) {
    sys::CommandOutcome o;
    o.started = true;
    o.exit_status = 0;
    o.stdout_text = text;
    outcomes.push_back(o);
  }
  sys::CommandOutcome run(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout) override {
    seen_argv = argv;
    seen_timeout = timeout;
    if (outcomes.empty()) return {};
    auto o = outcomes.front();
    outcomes.pop_front();
    return o;
  }
  std::deque<sys::CommandOutcome> outcomes;
  std::vector<std::string> seen_argv;
  std::chrono::milliseconds seen_timeout{0};
};

struct PowerRig : korven_test::ScratchHost {
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();

  explicit PowerRig(const std::string& fixture = kFixture) { tree.copy_from(fixture); }
  CollectorEnv env(std::shared_ptr<sys::CommandRunner> commands = nullptr) {
    CollectorEnv e = host_env();
    e.commands = commands ? commands : runner;
    return e;
  }
  std::optional<double> package(std::string_view family, const std::string& zone) {
    return gathered_value(registry, family, {{"package", zone}});
  }
};

TEST(PowerCollector, RaplPowerEnergyAndWrapAround) {
  PowerRig rig;
  // A zone whose maximum cannot be read: its wrap counts as no energy.
  rig.tree.write("sys/devices/virtual/powercap/intel-rapl/intel-rapl:1/max_energy_range_uj", "x\n");
  PowerCollector collector(rig.status, rig.env(), std::nullopt);
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  // The first reading of a zone yields nothing.
  EXPECT_TRUE(first_label_values(rig.registry, "korven_cpu_package_power_watts").empty());
  EXPECT_TRUE(first_label_values(rig.registry, "korven_cpu_package_energy_joules_total").empty());

  rig.clock->advance_ms(2000);
  rig.tree.write(kZone0 + "energy_uj", "5000000\n");                 // +4 J in 2 s
  rig.tree.write(kZone0 + "intel-rapl:0:0/energy_uj", "2500000\n");  // core: +2 J
  rig.tree.write(kZone0 + "intel-rapl:0:1/energy_uj", "50\n");       // uncore: 900 -> 50, max 1000
  rig.tree.write("sys/devices/virtual/powercap/intel-rapl/intel-rapl:1/energy_uj", "3\n");
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());

  EXPECT_EQ(rig.package("korven_cpu_package_power_watts", "package-0"), 2.0);
  EXPECT_EQ(rig.package("korven_cpu_package_energy_joules_total", "package-0"), 4.0);
  EXPECT_EQ(rig.package("korven_cpu_package_power_watts", "core"), 1.0);
  // Wrapped: 150 uJ in 2 s; less than a joule, so the counter still shows 0.
  EXPECT_EQ(rig.package("korven_cpu_package_power_watts", "uncore"), 150.0 / 1e6 / 2.0);
  EXPECT_EQ(rig.package("korven_cpu_package_energy_joules_total", "uncore"), 0.0);
  EXPECT_EQ(rig.package("korven_cpu_package_power_watts", "intel-rapl:1"), 0.0);
  // Zones whose name holds "core" also feed the core family, "uncore" included.
  EXPECT_EQ(first_label_values(rig.registry, "korven_cpu_core_power_watts"),
            (std::vector<std::string>{"core", "uncore"}));

  auto snap = rig.status.snapshot();
  ASSERT_EQ(snap.cpu_package_power_watts.size(), 4u);
  EXPECT_EQ(snap.cpu_package_power_watts[0].package, "package-0");
  EXPECT_EQ(snap.cpu_package_power_watts[0].watts, 2.0);
}

TEST(PowerCollector, UnreadableZoneIsSkippedAndTheOthersGoOn) {
  PowerRig rig;
  PowerCollector collector(rig.status, rig.env(), std::nullopt);
  // Still present (a directory cannot be read as a number file), so it stays listed.
  rig.tree.remove(kZone0 + "energy_uj");
  rig.tree.write(kZone0 + "energy_uj/x", "");
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  rig.clock->advance_ms(1000);
  rig.tree.write(kZone0 + "intel-rapl:0:0/energy_uj", "1500000\n");
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  EXPECT_EQ(rig.package("korven_cpu_package_power_watts", "package-0"), std::nullopt);
  EXPECT_EQ(rig.package("korven_cpu_package_power_watts", "core"), 1.0);
}

TEST(PowerCollector, NoPowercapMeansNoPackageSeries) {
  PowerRig rig;
  rig.tree.remove("sys/class/powercap");
  PowerCollector collector(rig.status, rig.env(), std::nullopt);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(collect_once(collector, rig.registry).ok());
    rig.clock->advance_ms(1000);
  }
  EXPECT_TRUE(first_label_values(rig.registry, "korven_cpu_package_power_watts").empty());
  EXPECT_TRUE(rig.status.snapshot().cpu_package_power_watts.empty());
}

TEST(PowerCollector, NodeEnergyIsChargedAtThePreviousPower) {
  PowerRig rig;
  rig.runner->push_watts("PSU | 250W\n");
  rig.runner->push_watts("PSU | 300W\n");
  rig.runner->push_watts("PSU | 300W\n");
  PowerCollector collector(rig.status, rig.env(), std::nullopt);
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  EXPECT_EQ(rig.runner->seen_argv, (std::vector<std::string>{"ipmitool", "sdr", "type", "Power"}));
  EXPECT_EQ(rig.runner->seen_timeout, std::chrono::milliseconds(3000));
  EXPECT_EQ(gathered_value(rig.registry, "korven_node_power_watts"), 250.0);
  EXPECT_EQ(gathered_value(rig.registry, "korven_node_energy_joules_total"), 0.0);
  rig.clock->advance_ms(10000);
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  EXPECT_EQ(gathered_value(rig.registry, "korven_node_energy_joules_total"), 2500.0);
  EXPECT_EQ(gathered_value(rig.registry, "korven_node_power_watts"), 300.0);
  rig.clock->advance_ms(4000);
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  EXPECT_EQ(gathered_value(rig.registry, "korven_node_energy_joules_total"), 2500.0 + 300.0 * 4);
  EXPECT_EQ(rig.status.node_power_microwatts().load(), 300'000'000u);
  // A collection without power (ipmitool gone, hwmon unreadable) keeps the last values.
  rig.tree.remove(kHwmon3 + "power2_input");
  rig.clock->advance_ms(4000);
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  EXPECT_EQ(gathered_value(rig.registry, "korven_node_power_watts"), 300.0);
  EXPECT_EQ(gathered_value(rig.registry, "korven_node_energy_joules_total"), 3700.0);
}

// Energy counters add up every interval's energy and show its whole joules: what is below a
// joule waits for the next interval.
TEST(PowerCollector, EnergyCountersCarryTheFractionOfAJoule) {
  struct ZoneCase {
    uint64_t start_uj;
    uint64_t step_uj;  // growth per reading, across the wrap at max_energy_range_uj
    uint64_t max_uj;
    int64_t interval_ms;
    int readings;  // after the first
    double joules;
  };
  const ZoneCase zones[] = {
      {0, 700'000, 1'000'000'000, 1000, 25, 17},  // a 0.7 W zone: 17.5 J
      // 1 J a reading, at an interval where watts x seconds comes out just below 1.
      {0, 1'000'000, 1'000'000'000, 910, 12, 12},
      {0, 333'333, 1'000'000'000, 1000, 3, 0},      // 999,999 uJ
      {0, 333'334, 1'000'000'000, 1000, 3, 1},      // 1,000,002 uJ
      {900'000, 700'000, 1'000'000, 1000, 25, 17},  // wraps at almost every reading
  };
  for (const auto& c : zones) {
    PowerRig rig;
    rig.tree.write(kZone0 + "max_energy_range_uj", std::to_string(c.max_uj) + "\n");
    PowerCollector collector(rig.status, rig.env(), std::nullopt);
    uint64_t energy = c.start_uj;
    for (int i = 0; i <= c.readings; ++i) {
      if (i > 0) energy = (energy + c.step_uj) % c.max_uj;
      rig.tree.write(kZone0 + "energy_uj", std::to_string(energy) + "\n");
      rig.clock->advance_ms(c.interval_ms);
      ASSERT_TRUE(collect_once(collector, rig.registry).ok());
    }
    EXPECT_EQ(rig.package("korven_cpu_package_energy_joules_total", "package-0"), c.joules)
        << c.step_uj << " uJ every " << c.interval_ms << " ms";
  }

  struct NodeCase {
    const char* watts;
    int64_t interval_ms;
    int readings;  // after the first
    double joules;
  };
  const NodeCase nodes[] = {
      {"0.7", 1000, 25, 17},  // 17.5 J
      {"0.7", 3000, 10, 21},  // 2.1 J a reading, which watts x seconds makes 2.0999999999999996
      {"0.1", 1000, 30, 3},  {"1.1", 3000, 10, 33}, {"250", 10000, 1, 2500},
  };
  for (const auto& c : nodes) {
    PowerRig rig;
    for (int i = 0; i <= c.readings; ++i)
      rig.runner->push_watts(std::string("PSU | ") + c.watts + "W\n");
    PowerCollector collector(rig.status, rig.env(), std::nullopt);
    for (int i = 0; i <= c.readings; ++i) {
      rig.clock->advance_ms(c.interval_ms);
      ASSERT_TRUE(collect_once(collector, rig.registry).ok());
    }
    EXPECT_EQ(gathered_value(rig.registry, "korven_node_energy_joules_total"), c.joules)
        << c.watts << " W every " << c.interval_ms << " ms";
  }
}

TEST(PowerCollector, EnergyCarryOfOddAmounts) {
  EnergyCarry carry;
  EXPECT_EQ(carry.add_joules(std::nan("")), 0u);
  EXPECT_EQ(carry.add_joules(-3.0), 0u);
  EXPECT_EQ(carry.add_joules(0.49999999999), 0u);  // 500,000 uJ, to the nearest
  EXPECT_EQ(carry.add_microjoules(499'999), 0u);
  EXPECT_EQ(carry.add_microjoules(1), 1u);
  EXPECT_EQ(carry.add_microjoules(std::numeric_limits<uint64_t>::max()),
            std::numeric_limits<uint64_t>::max() / 1'000'000);
  EXPECT_EQ(carry.add_joules(HUGE_VAL), std::numeric_limits<uint64_t>::max());
}

TEST(PowerCollector, EnvelopeFlag) {
  struct Case {
    std::optional<double> envelope;
    std::optional<std::string> ipmi;  // nothing: no node power in the collection
    double expected;
  };
  const Case cases[] = {
      {500.0, "X | 500W", 0.0},
      {500.0, "X | 500.5W", 1.0},
      {500.0, std::nullopt, 0.0},
      {std::nullopt, "X | 900W", 7.0},  // without an envelope the gauge is never written
  };
  for (const auto& c : cases) {
    PowerRig rig;
    rig.tree.remove("sys/class/hwmon");
    PowerCollector collector(rig.status, rig.env(), c.envelope);
    // A raised flag must come down when power is missing; without an envelope a marker value
    // shows that nothing wrote the gauge.
    rig.registry.node_power_envelope_exceeded.set(c.envelope ? 1.0 : 7.0);
    if (c.ipmi) rig.runner->push_watts(*c.ipmi);
    ASSERT_TRUE(collect_once(collector, rig.registry).ok());
    EXPECT_EQ(gathered_value(rig.registry, "korven_node_power_envelope_exceeded"), c.expected)
        << (c.ipmi ? *c.ipmi : "no power");
  }
}

TEST(PowerCollector, NegativePowerIsZeroInTheStatusButShownInTheGauge) {
  PowerRig rig;
  rig.runner->push_watts("Odd | -5W\n");
  PowerCollector collector(rig.status, rig.env(), std::nullopt);
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  EXPECT_EQ(gathered_value(rig.registry, "korven_node_power_watts"), -5.0);
  EXPECT_EQ(rig.status.node_power_microwatts().load(), 0u);
}

TEST(PowerCollector, TemperaturesIncludeSensorsWithoutAReading) {
  PowerRig rig;
  PowerCollector collector(rig.status, rig.env(), std::nullopt);
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  EXPECT_EQ(gathered_value(rig.registry, "korven_cpu_temperature_celsius",
                           {{"sensor", "coretemp Package id 0"}}),
            45.0);
  EXPECT_EQ(
      gathered_value(rig.registry, "korven_cpu_temperature_celsius", {{"sensor", "acpitz temp1"}}),
      -2.5);
  auto no_reading =
      gathered_value(rig.registry, "korven_cpu_temperature_celsius", {{"sensor", "acpitz temp2"}});
  ASSERT_TRUE(no_reading.has_value());
  EXPECT_TRUE(std::isnan(*no_reading));
  auto temps = rig.status.snapshot().cpu_temperatures;
  ASSERT_EQ(temps.size(), 5u);
  EXPECT_EQ(temps[0].sensor, "coretemp Package id 0");
  EXPECT_TRUE(std::isnan(temps[4].celsius));
  // A sensor that stops answering later reads NaN; the list is fixed at construction.
  rig.tree.write("sys/devices/platform/coretemp.0/hwmon/hwmon2/temp1_input", "gone\n");
  rig.tree.write("sys/devices/platform/coretemp.0/hwmon/hwmon2/temp3_input", "50000\n");
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  EXPECT_TRUE(std::isnan(*gathered_value(rig.registry, "korven_cpu_temperature_celsius",
                                         {{"sensor", "coretemp Package id 0"}})));
  EXPECT_EQ(rig.status.snapshot().cpu_temperatures.size(), 5u);
}

TEST(PowerCollector, ChipsThatShareANameAreToldApartByTheirDevice) {
  using Readings = std::vector<std::pair<std::string, double>>;
  // In the hwmon order of the fixture: drive nvme1, socket 0, socket 1, drive nvme0.
  const Readings expected = {
      {"nvme nvme1 Composite", 38.0},       {"coretemp coretemp.0 Package id 0", 51.0},
      {"coretemp coretemp.0 Core 0", 51.0}, {"coretemp coretemp.1 Package id 1", 91.0},
      {"coretemp coretemp.1 Core 0", 91.0}, {"nvme nvme0 Composite", 61.0},
  };
  auto read = [](PowerRig& rig) {
    PowerCollector collector(rig.status, rig.env(), std::nullopt);
    EXPECT_TRUE(collect_once(collector, rig.registry).ok());
    Readings listed;
    for (const auto& t : rig.status.snapshot().cpu_temperatures)
      listed.emplace_back(t.sensor, t.celsius);
    return listed;
  };
  auto series = [](PowerRig& rig) {
    Readings shown;
    for (const auto& sensor : first_label_values(rig.registry, "korven_cpu_temperature_celsius"))
      shown.emplace_back(sensor, *gathered_value(rig.registry, "korven_cpu_temperature_celsius",
                                                 {{"sensor", sensor}}));
    std::sort(shown.begin(), shown.end());
    return shown;
  };
  Readings sorted = expected;
  std::sort(sorted.begin(), sorted.end());

  PowerRig rig(kSharedChipsFixture);
  EXPECT_EQ(read(rig), expected);
  EXPECT_EQ(series(rig), sorted);

  // Renumbered (another boot, a driver loaded later): the same labels name the same chips.
  PowerRig renumbered(kSharedChipsFixture);
  renumbered.tree.remove("sys/class/hwmon");
  const std::pair<const char*, const char*> links[] = {
      {"hwmon4", "platform/coretemp.1/hwmon/hwmon2"},
      {"hwmon5", "pci0000:00/0000:00:1c.0/0000:3c:00.0/nvme/nvme0/hwmon3"},
      {"hwmon6", "platform/coretemp.0/hwmon/hwmon1"},
      {"hwmon7", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme1/hwmon0"},
  };
  for (const auto& [entry, device] : links)
    renumbered.tree.symlink(std::string("../../devices/") + device,
                            std::string("sys/class/hwmon/") + entry);
  Readings after = read(renumbered);
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, sorted);
  EXPECT_EQ(series(renumbered), sorted);
}

// The real process runner against a scripted ipmitool first on the search path.
class PathGuard {
 public:
  explicit PathGuard(const std::string& path) {
    const char* old = std::getenv("PATH");
    if (old != nullptr) saved_ = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathGuard() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  static std::string current() {
    const char* p = std::getenv("PATH");
    return p != nullptr ? p : "/usr/bin:/bin";
  }

 private:
  std::optional<std::string> saved_;
};

TEST(PowerCollector, IpmitoolThroughTheRealRunner) {
  struct Case {
    const char* name;
    std::optional<std::string> script;  // nothing: no ipmitool on the path
    double expected_watts;
  };
  // hwmon: power1_input is not a number, power2_input gives 235.5 W.
  const Case cases[] = {
      {"success", "echo 'PSU1 Power | 30h | ok | 10.1 | 168W'\n", 168.0},
      {"non-zero exit", "echo 'PSU1 | 168W'\nexit 1\n", 235.5},
      {"no number", "echo 'Pwr Consumption | 63h | ok | 7.1 | 168 Watts'\n", 235.5},
      {"hangs past the time-out", "echo 'PSU1 | 168W'\nexec sleep 30\n", 235.5},
      {"missing", std::nullopt, 235.5},
  };
  runtime::BlockingPool pool(1);
  for (const auto& c : cases) {
    PowerRig rig;
    korven_test::FixtureTree bin;
    bin.write("keep", "");
    if (c.script) {
      bin.write("ipmitool", "#!/bin/sh\n" + *c.script);
      ::chmod(bin.path("ipmitool").c_str(), 0755);
    }
    // The missing case searches only the empty directory, whatever the host has installed.
    PathGuard guard(c.script ? bin.path() + ":" + PathGuard::current() : bin.path());
    CollectorEnv env = rig.env(sys::make_process_runner());
    env.blocking = &pool;
    PowerCollector collector(rig.status, env, std::nullopt);
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(collect_once(collector, rig.registry).ok()) << c.name;
    // A hung ipmitool is given up at the time-out: the bound leaves room for a loaded machine,
    // not for a second wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              PowerCollector::kIpmiTimeout + std::chrono::seconds(2))
        << c.name;
    EXPECT_EQ(gathered_value(rig.registry, "korven_node_power_watts"), c.expected_watts) << c.name;
    EXPECT_EQ(rig.status.node_power_microwatts().load(),
              static_cast<uint64_t>(c.expected_watts * 1e6))
        << c.name;
  }
}

}  // namespace
}  // namespace agent_core::collectors
