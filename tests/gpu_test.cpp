// The GPU collector against the stand-in library: readings, counters, filters and failures.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/gpu_fixture.hpp"

namespace {

using agent_core::collectors::build_filter;
using agent_core::collectors::GpuOptions;
using gpu_fixture::dev;
using gpu_fixture::GpuTest;
namespace nv = agent_core::nvml;

// Besides the gpu.0 keys, the script sets driver, library and CUDA versions at top level; the
// status identity reads them back.
constexpr const char* kFullDevice = R"(
device_count=1
gpu.0.uuid=GPU-aaaa
gpu.0.pci_bus_id=00000000:3B:00.0
gpu.0.pci_domain=0
gpu.0.pci_bus=59
gpu.0.pci_device=0
gpu.0.pci_device_id=0x20B010DE
gpu.0.pci_subsystem_id=0x134F10DE
gpu.0.link_gen=4
gpu.0.link_width=16
gpu.0.util=87
gpu.0.mem_total=42949672960
gpu.0.mem_used=1073741824
gpu.0.temperature=64
gpu.0.power_mw=312500
gpu.0.power_limit_mw=400000
gpu.0.fan=35
gpu.0.clock_sm=1410
gpu.0.clock_mem=1593
gpu.0.clock_graphics=1400
gpu.0.pstate=2
gpu.0.bar1_total=68719476736
gpu.0.bar1_used=2097152
gpu.0.encoder=11
gpu.0.decoder=22
gpu.0.ecc.volatile.corrected=2
gpu.0.ecc.volatile.uncorrected=1
gpu.0.ecc_mode=1
gpu.0.throttle=0x20
driver_version=535.104.05
nvml_version=12.535.104.05
cuda_version=12020
)";

TEST_F(GpuTest, FullDeviceSetsFamiliesAndStatus) {
  fake.script(kFullDevice);
  make();
  collect();
  // dev builds the uuid and index labels; the two extra arguments add one more label pair.
  const auto d = dev("GPU-aaaa", "0");
  // Power is scaled from milliwatts: 312500 gives 312.5 and 400000 gives 400. degradation_ecc is 1
  // because the first reading already has 3 errors, and degradation_throttle is 1 from mask 0x20.
  // The energy, PCIe and replay counters are still 0 after a single collection.
  const std::vector<std::pair<std::string, double>> gauges = {
      {"korven_gpu_utilization_percent", 87},
      {"korven_gpu_memory_total_bytes", 42949672960.0},
      {"korven_gpu_memory_used_bytes", 1073741824.0},
      {"korven_gpu_temperature_celsius", 64},
      {"korven_gpu_power_watts", 312.5},
      {"korven_gpu_power_limit_watts", 400},
      {"korven_gpu_fan_speed_percent", 35},
      {"korven_gpu_clock_sm_mhz", 1410},
      {"korven_gpu_clock_mem_mhz", 1593},
      {"korven_gpu_clock_graphics_mhz", 1400},
      {"korven_gpu_pstate", 2},
      {"korven_gpu_bar1_total_bytes", 68719476736.0},
      {"korven_gpu_bar1_used_bytes", 2097152},
      {"korven_gpu_encoder_utilization_percent", 11},
      {"korven_gpu_decoder_utilization_percent", 22},
      {"korven_gpu_copy_utilization_percent", 0},
      {"korven_gpu_ecc_mode", 1},
      {"korven_gpu_degradation_ecc", 1},
      {"korven_gpu_degradation_throttle", 1},
      {"korven_pcie_bandwidth_percent", 0},
      {"korven_pcie_link_width", 16},
      {"korven_pcie_link_gen", 4},
      {"korven_gpu_mig_supported", 0},
      {"korven_gpu_mig_enabled", 0},
      {"korven_gpu_energy_joules_total", 0},
      {"korven_gpu_pcie_tx_bytes_total", 0},
      {"korven_gpu_pcie_rx_bytes_total", 0},
      {"korven_gpu_pcie_correctable_errors_total", 0},
      {"korven_gpu_pcie_atomic_requests_total", 0},
      {"korven_gpu_pcie_uncorrectable_errors_total", 0},
      {"korven_gpu_pcie_replay_errors_total", 0},
  };
  for (const auto& [family, expected] : gauges) EXPECT_EQ(value(family, d), expected) << family;
  // The volatile total is 2 corrected plus 1 uncorrected, counted whole on the first reading. The
  // aggregate series exists at 0 because the script sets no aggregate errors.
  EXPECT_EQ(value("korven_gpu_ecc_errors_total", dev("GPU-aaaa", "0", "type", "volatile")), 3);
  EXPECT_EQ(value("korven_gpu_ecc_errors_total", dev("GPU-aaaa", "0", "type", "aggregate")), 0);
  EXPECT_EQ(value("korven_gpu_throttle_reason", dev("GPU-aaaa", "0", "reason", "thermal")), 1);
  // Families this collector never sets, and the compatibility copies outside k8s mode.
  for (const char* family : {"korven_gpu_retired_pages_total", "korven_gpu_nvswitch_errors_total",
                             "korven_gpu_utilization_percent_compat", "korven_gpu_last_xid_code",
                             "korven_mig_energy_joules_total", "korven_gpu_events_total"})
    EXPECT_EQ(gpu_fixture::series_count(registry, family), 0u) << family;

  auto list = gpus();
  ASSERT_EQ(list.size(), 1u);
  const agent_core::status::GpuStatus& g = list[0];
  EXPECT_EQ(g.uuid, "GPU-aaaa");
  EXPECT_EQ(g.gpu, "0");
  EXPECT_EQ(g.vendor, agent_core::status::GpuVendor::Nvidia);
  ASSERT_TRUE(g.capabilities.has_value());
  EXPECT_FALSE(g.capabilities->mig);
  ASSERT_TRUE(g.identity.has_value());
  EXPECT_EQ(g.identity->pci_bus_id, "00000000:3B:00.0");
  EXPECT_EQ(g.identity->pci_bus, 59u);
  EXPECT_EQ(g.identity->device_id, 0x20B010DEu);
  EXPECT_EQ(g.identity->subsystem_id, 0x134F10DEu);
  EXPECT_EQ(g.identity->driver_version, "535.104.05");
  EXPECT_EQ(g.identity->nvml_version, "12.535.104.05");
  EXPECT_EQ(g.identity->cuda_driver_version, 12020);
  // The script has no function or NUMA keys, so these stay absent.
  EXPECT_FALSE(g.identity->pci_function.has_value());
  EXPECT_FALSE(g.identity->numa_node.has_value());
  ASSERT_TRUE(g.topo.has_value());
  EXPECT_EQ(g.topo->pci_link_gen, 4u);
  EXPECT_EQ(g.topo->pci_link_width, 16u);
  ASSERT_TRUE(g.health.has_value());
  EXPECT_EQ(g.health->pstate, 2u);
  // ECC mode 1 appears in the status as the string "enabled".
  EXPECT_EQ(g.health->ecc_mode, "enabled");
  EXPECT_EQ(g.health->throttle_reasons, std::vector<std::string>{"thermal"});
  EXPECT_EQ(g.health->encoder_util_percent, 11);
  EXPECT_EQ(g.health->bar1_total_bytes, 68719476736ull);
  // The copy-utilisation gauge above reads 0, yet the status field stays absent; a gauge at zero
  // does not imply that a status value is set.
  EXPECT_FALSE(g.health->copy_util_percent.has_value());
  EXPECT_FALSE(g.health->last_xid.has_value());
  EXPECT_FALSE(g.nvlink.has_value());
  EXPECT_FALSE(g.fabric_links.has_value());
  EXPECT_FALSE(g.mig_tree.has_value());
  EXPECT_EQ(g.temperature_celsius, 64);
  EXPECT_EQ(g.power_watts, 312.5);
  EXPECT_EQ(g.util_percent, 87);
  EXPECT_EQ(g.memory_used_bytes, 1073741824.0);
  EXPECT_EQ(g.fan_percent, 35);
  EXPECT_EQ(g.clock_sm_mhz, 1410);
  EXPECT_EQ(g.clock_mem_mhz, 1593);
  EXPECT_TRUE(g.thermal_throttle);
  EXPECT_FALSE(g.power_throttle);
}

TEST_F(GpuTest, FailedQueriesLeaveFieldsAbsentAndPciFailureKeepsVersions) {
  fake.script(kFullDevice);
  // Each failed query clears only the fields it feeds; the other readings in kFullDevice survive.
  for (const char* fn :
       {"nvmlDeviceGetTemperature", "nvmlDeviceGetPciInfo_v3", "nvmlDeviceGetUtilizationRates",
        "nvmlDeviceGetCurrPcieLinkWidth", "nvmlDeviceGetEccMode"})
    fake.fail(fn, nv::kErrorNotSupported);
  make();
  collect();
  auto g = gpus().at(0);
  EXPECT_FALSE(g.temperature_celsius.has_value());
  EXPECT_FALSE(g.util_percent.has_value());
  // The PCI info failure removes bus id and device id, but the driver version comes from a
  // separate query, so it is kept.
  EXPECT_FALSE(g.identity->pci_bus_id.has_value());
  EXPECT_FALSE(g.identity->device_id.has_value());
  EXPECT_EQ(g.identity->driver_version, "535.104.05");
  EXPECT_FALSE(g.topo->pci_link_width.has_value());
  // Link generation is queried apart from link width, so it stays at 4.
  EXPECT_EQ(g.topo->pci_link_gen, 4u);
  EXPECT_FALSE(g.health->ecc_mode.has_value());
  EXPECT_FALSE(value("korven_gpu_temperature_celsius", dev("GPU-aaaa", "0")).has_value());
  EXPECT_FALSE(value("korven_gpu_ecc_mode", dev("GPU-aaaa", "0")).has_value());
  // A failed link width still writes its gauge as 0, unlike temperature and ECC mode, which get no
  // series.
  EXPECT_EQ(value("korven_pcie_link_width", dev("GPU-aaaa", "0")), 0);
}

TEST_F(GpuTest, UuidFailureFallsBackToIndexName) {
  fake.set("device_count", 2);
  // Only index 0 fails its uuid query and is named "GPU-0" from its index. The filter "GPU-0" is
  // matched against that fallback name, so device 1 (GPU-fake-1) is not admitted.
  fake.fail("nvmlDeviceGetUUID", nv::kErrorUnknown, "0");
  GpuOptions options;
  options.gpu_visible_devices = "GPU-0";
  make(options);
  collect();
  auto list = gpus();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].uuid, "GPU-0");
  EXPECT_EQ(list[0].gpu, "0");
  EXPECT_TRUE(value("korven_pcie_link_gen", dev("GPU-0", "0")).has_value());
}

// What the table expects: unset, empty and lowercase "all" mean no filter, while "ALL" is taken
// literally. A text with only separators gives an empty set, which admits nothing. Tokens are
// trimmed of tabs and Unicode spaces, empty tokens are dropped, and non-ASCII ids are kept.
TEST(GpuFilter, BuildFilter) {
  using Set = std::set<std::string, std::less<>>;
  struct Case {
    std::optional<std::string> text;
    std::optional<Set> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"all", std::nullopt},
      {"ALL", Set{"ALL"}},
      {", ", Set{}},
      {"GPU-x, 1", Set{"GPU-x", "1"}},
      {"\u00a0 0 \u3000,,\t2\u2029", Set{"0", "2"}},
      {"GPU-\u00e9", Set{"GPU-\u00e9"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_filter(c.text), c.expected) << c.text.value_or("<unset>");
}

// What the table expects: the options key beats NVIDIA_VISIBLE_DEVICES. An empty, "all" or
// invalid-UTF-8 variable counts as unset. The MIG filter, from key or variable, applies only when
// MIG is enabled. With both filters, a device must pass each: "0,1" and "1,2" admit only "1".
TEST_F(GpuTest, AdmissionTable) {
  struct Case {
    const char* name;
    std::optional<std::string> visible_key;
    std::map<std::string, std::string> env;
    bool mig;
    std::optional<std::string> mig_key;
    std::vector<std::string> admitted;
  };
  const std::vector<Case> cases = {
      {"unset reads all", std::nullopt, {}, false, std::nullopt, {"0", "1", "2"}},
      {"variable all",
       std::nullopt,
       {{"NVIDIA_VISIBLE_DEVICES", "all"}},
       false,
       std::nullopt,
       {"0", "1", "2"}},
      {"variable empty",
       std::nullopt,
       {{"NVIDIA_VISIBLE_DEVICES", ""}},
       false,
       std::nullopt,
       {"0", "1", "2"}},
      {"uuid and index", "GPU-fake-0, 2", {}, false, std::nullopt, {"0", "2"}},
      {"only blanks", ", ", {}, false, std::nullopt, {}},
      {"key beats variable", "1", {{"NVIDIA_VISIBLE_DEVICES", "all"}}, false, std::nullopt, {"1"}},
      {"variable used",
       std::nullopt,
       {{"NVIDIA_VISIBLE_DEVICES", "2"}},
       false,
       std::nullopt,
       {"2"}},
      {"invalid text is unset",
       std::nullopt,
       {{"NVIDIA_VISIBLE_DEVICES", "\xff"}},
       false,
       std::nullopt,
       {"0", "1", "2"}},
      {"mig filter on", std::nullopt, {}, true, "0", {"0"}},
      {"mig filter off", std::nullopt, {}, false, "0", {"0", "1", "2"}},
      {"mig variable",
       std::nullopt,
       {{"NVIDIA_MIG_CONFIG_DEVICES", "GPU-fake-1"}},
       true,
       std::nullopt,
       {"1"}},
      {"both filters", "0,1", {}, true, "1,2", {"1"}},
  };
  for (const auto& c : cases) {
    fake.reset();
    fake.set("device_count", 3);
    GpuOptions options;
    options.gpu_visible_devices = c.visible_key;
    options.enable_gpu_mig = c.mig;
    options.mig_config_devices = c.mig_key;
    registry = agent_core::metrics::MetricsRegistry::create().value();
    // The env map is the environment the collector reads its filter variables from.
    make(options, c.env);
    collect();
    std::vector<std::string> got;
    for (const auto& g : gpus()) got.push_back(g.gpu);
    EXPECT_EQ(got, c.admitted) << c.name;
    // A skipped device sets no family at all.
    EXPECT_EQ(gpu_fixture::series_count(registry, "korven_pcie_link_gen"), c.admitted.size())
        << c.name;
  }
}

// Raw states 0 to 15 pass through unchanged and 32 becomes 16. Both 16 and -1 give neither a
// series nor a status value.
TEST_F(GpuTest, PerformanceStateMapping) {
  const std::vector<std::pair<int, std::optional<double>>> cases = {
      {0, 0}, {8, 8}, {15, 15}, {32, 16}, {16, std::nullopt}, {-1, std::nullopt}};
  for (const auto& [raw, expected] : cases) {
    fake.reset();
    fake.set("device_count", 1);
    fake.set("gpu.0.pstate", std::to_string(raw));
    registry = agent_core::metrics::MetricsRegistry::create().value();
    make();
    collect();
    EXPECT_EQ(value("korven_gpu_pstate", dev("GPU-fake-0", "0")), expected) << raw;
    auto pstate = gpus().at(0).health->pstate;
    EXPECT_EQ(pstate.has_value(), expected.has_value()) << raw;
  }
}

TEST_F(GpuTest, EnergyChargesEachIntervalAtItsStartingPower) {
  fake.set("device_count", 1);
  make();
  auto energy = [&] { return value("korven_gpu_energy_joules_total", dev("GPU-fake-0", "0")); };
  struct Step {
    uint64_t advance_ms;
    std::optional<unsigned> power_mw;  // absent: the query fails
    double energy;
  };
  const std::vector<Step> steps = {
      {0, 300000, 0},              // first reading charges nothing
      {5000, 500, 1500},           // 300 W for 5 s
      {1500, 400000, 1500},        // 0.5 W for 1.5 s: 0.75 J, held back below a joule
      {2000, std::nullopt, 1500},  // failed reading adds nothing
      {3000, 100000, 1500},        // nor the gap it leaves: only two readings made are an interval
      {0, 100000, 1500},           // no time passed
      {5000, 100000, 1500 + 500},  // 100 W for 5 s, + 0.75 J
  };
  for (const auto& s : steps) {
    clock->advance_ms(s.advance_ms);
    if (s.power_mw) {
      // A failure code of 0 clears the scripted failure, so the query succeeds again with the
      // power set next.
      fake.fail("nvmlDeviceGetPowerUsage", 0);
      fake.set("gpu.0.power_mw", *s.power_mw);
    } else {
      fake.fail("nvmlDeviceGetPowerUsage", nv::kErrorUnknown);
    }
    collect();
    EXPECT_EQ(energy(), s.energy) << "after " << s.advance_ms << " ms";
  }
}

// Energy is whole joules, and the fraction carries to later readings. For example, 700 mW for 1 s
// gives 0.7 J, and 25 readings give 17.5 J, shown as 17. Likewise 500 mW for 1.5 s four times
// gives 3 J.
TEST_F(GpuTest, EnergyCarriesTheFractionOfAJoule) {
  struct Case {
    unsigned power_mw;
    uint64_t interval_ms;
    int readings;  // after the first
    double joules;
  };
  const Case cases[] = {
      {700, 1000, 25, 17},  // 17.5 J
      {500, 1500, 4, 3},    // 0.75 J a reading
      {700, 3000, 10, 21},  // 2.1 J a reading, just below in watts x seconds
      {300000, 5000, 1, 1500},
  };
  for (const auto& c : cases) {
    fake.reset();
    fake.set("device_count", 1);
    fake.set("gpu.0.power_mw", c.power_mw);
    registry = agent_core::metrics::MetricsRegistry::create().value();
    make();
    // The loop runs readings+1 collections because the first one only sets the base and charges
    // nothing.
    for (int i = 0; i <= c.readings; ++i) {
      clock->advance_ms(c.interval_ms);
      collect();
    }
    EXPECT_EQ(value("korven_gpu_energy_joules_total", dev("GPU-fake-0", "0")), c.joules)
        << c.power_mw << " mW every " << c.interval_ms << " ms";
  }
}

// Each step sets corrected and uncorrected; the counter adds only growth of their sum. The flag is
// 1 only when the reading added something, so an unchanged or reset reading gives 0.
TEST_F(GpuTest, EccTotalsAddOnlyGrowth) {
  fake.set("device_count", 1);
  make();
  struct Step {
    unsigned long long corrected, uncorrected;
    double counter;
    double flag;
  };
  const std::vector<Step> steps = {
      {7, 3, 10, 1},  // the first reading counts the whole total
      {9, 3, 12, 1}, {9, 3, 12, 0},
      {0, 0, 12, 0},  // a reset: nothing added, the lower reading becomes the base
      {2, 1, 15, 1},
  };
  for (const auto& s : steps) {
    fake.set("gpu.0.ecc.volatile.corrected", s.corrected);
    fake.set("gpu.0.ecc.volatile.uncorrected", s.uncorrected);
    collect();
    EXPECT_EQ(value("korven_gpu_ecc_errors_total", dev("GPU-fake-0", "0", "type", "volatile")),
              s.counter);
    EXPECT_EQ(value("korven_gpu_degradation_ecc", dev("GPU-fake-0", "0")), s.flag);
  }
}

// Without ECC support, both error series are still created at 0 and the flag stays 0; only the
// status ECC mode is left absent.
TEST_F(GpuTest, EccUnsupportedCreatesSeriesAtZero) {
  fake.set("device_count", 1);
  fake.fail("nvmlDeviceGetTotalEccErrors", nv::kErrorNotSupported);
  fake.fail("nvmlDeviceGetEccMode", nv::kErrorNotSupported);
  make();
  collect();
  for (const char* type : {"volatile", "aggregate"})
    EXPECT_EQ(value("korven_gpu_ecc_errors_total", dev("GPU-fake-0", "0", "type", type)), 0);
  EXPECT_EQ(value("korven_gpu_degradation_ecc", dev("GPU-fake-0", "0")), 0);
  EXPECT_FALSE(gpus().at(0).health->ecc_mode.has_value());
}

TEST_F(GpuTest, ThrottleMasks) {
  struct Case {
    std::optional<unsigned long long> mask;  // absent: the query fails
    double thermal, power, other, degraded;
    std::vector<std::string> reasons;
  };
  // From the table: 0x20 and 0x40 count as thermal, 0x80 and 0x84 as power, and 0x24 as both. A
  // successful mask with neither, such as 0 or 0x8, sets "other" to 1. A failed query sets all
  // three to 0. Degraded is 1 exactly when thermal or power is set.
  const std::vector<Case> cases = {
      {0x0, 0, 0, 1, 0, {}},
      {0x20, 1, 0, 0, 1, {"thermal"}},
      {0x40, 1, 0, 0, 1, {"thermal"}},
      {0x84, 0, 1, 0, 1, {"power"}},
      {0x80, 0, 1, 0, 1, {"power"}},
      {0x8, 0, 0, 1, 0, {}},
      {0x24, 1, 1, 0, 1, {"thermal", "power"}},
      {std::nullopt, 0, 0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    fake.reset();
    fake.set("device_count", 1);
    if (c.mask)
      fake.set("gpu.0.throttle", *c.mask);
    else
      fake.fail("nvmlDeviceGetCurrentClocksThrottleReasons", nv::kErrorNotSupported);
    make();
    collect();
    std::string name = c.mask ? std::to_string(*c.mask) : "failed";
    EXPECT_EQ(value("korven_gpu_throttle_reason", dev("GPU-fake-0", "0", "reason", "thermal")),
              c.thermal)
        << name;
    EXPECT_EQ(value("korven_gpu_throttle_reason", dev("GPU-fake-0", "0", "reason", "power")),
              c.power)
        << name;
    EXPECT_EQ(value("korven_gpu_throttle_reason", dev("GPU-fake-0", "0", "reason", "other")),
              c.other)
        << name;
    EXPECT_EQ(value("korven_gpu_degradation_throttle", dev("GPU-fake-0", "0")), c.degraded) << name;
    auto g = gpus().at(0);
    EXPECT_EQ(g.health->throttle_reasons, c.reasons) << name;
    EXPECT_EQ(g.thermal_throttle, c.thermal == 1) << name;
    EXPECT_EQ(g.power_throttle, c.power == 1) << name;
  }
}

// Throughput is read in KB/s, multiplied by 1024 and by elapsed seconds. Case one: 1000 × 1024 × 5
// = 5,120,000 bytes. Bandwidth is the bytes per second sent plus received, as a share of width ×
// speed in Mb/s × 1e6 × 0.125. For width 1 at 8, that is 1,000,000 bytes per second, so 512,000
// gives 51.2%.
TEST_F(GpuTest, PcieBytesAndBandwidth) {
  struct Case {
    const char* name;
    std::string script;
    uint64_t advance_ms;
    double tx_bytes, rx_bytes, bandwidth;
  };
  // In the table, a width of 0 counts as 1. Results over 100 are capped, and a failed receive or
  // speed query leaves the percentage at 0. With no time passed, nothing is counted.
  const std::vector<Case> cases = {
      {"1000 KB/s for 5 s", "gpu.0.pcie_tx=1000\ngpu.0.pcie_rx=0", 5000, 1000.0 * 1024 * 5, 0,
       1000.0 * 1024 / (16 * 16000 * 1e6 * 0.125) * 100},
      {"width 1 at 8 Mb/s", "gpu.0.pcie_tx=500\ngpu.0.max_link_width=1\ngpu.0.pcie_speed=8", 1000,
       512000, 0, 0.512 * 100},
      {"width 0 counts as 1", "gpu.0.pcie_tx=500\ngpu.0.max_link_width=0\ngpu.0.pcie_speed=8", 1000,
       512000, 0, 0.512 * 100},
      {"capped at 100",
       "gpu.0.pcie_tx=5000\ngpu.0.pcie_rx=5000\ngpu.0.max_link_width=1\ngpu.0.pcie_speed=8", 1000,
       5000.0 * 1024, 5000.0 * 1024, 100},
      {"receive failing", "gpu.0.pcie_tx=10\nfail.nvmlDeviceGetPcieThroughput.0.rx=3", 2000, 20480,
       0, 0},
      {"speed failing", "gpu.0.pcie_tx=10\ngpu.0.pcie_rx=10\nfail.nvmlDeviceGetPcieSpeed=3", 1000,
       10240, 10240, 0},
      {"no time passed", "gpu.0.pcie_tx=10", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    fake.reset();
    fake.set("device_count", 1);
    registry = agent_core::metrics::MetricsRegistry::create().value();
    make();
    fake.script(c.script);
    collect();  // the first visit only stores its time stamp
    EXPECT_EQ(value("korven_gpu_pcie_tx_bytes_total", dev("GPU-fake-0", "0")), 0) << c.name;
    EXPECT_EQ(value("korven_pcie_bandwidth_percent", dev("GPU-fake-0", "0")), 0) << c.name;
    clock->advance_ms(c.advance_ms);
    collect();
    EXPECT_EQ(value("korven_gpu_pcie_tx_bytes_total", dev("GPU-fake-0", "0")), c.tx_bytes)
        << c.name;
    EXPECT_EQ(value("korven_gpu_pcie_rx_bytes_total", dev("GPU-fake-0", "0")), c.rx_bytes)
        << c.name;
    EXPECT_DOUBLE_EQ(*value("korven_pcie_bandwidth_percent", dev("GPU-fake-0", "0")), c.bandwidth)
        << c.name;
  }
}

// The second script is applied without a reset, so keys it leaves out, such as dl_crc_flit=9, keep
// their earlier values.
TEST_F(GpuTest, NvLinkCountersAndFabricLinks) {
  fake.script(R"(
device_count=1
gpu.0.nvlink.0.active=1
gpu.0.nvlink.0.rx=1000
gpu.0.nvlink.0.tx=500
gpu.0.nvlink.0.err.dl_replay=4
gpu.0.nvlink.0.err.dl_crc_flit=9
gpu.0.nvlink.2.rx=77
)");
  make();
  collect();
  auto link = [](const char* l) { return dev("GPU-fake-0", "0", "link", l); };
  // First reading: traffic counts nothing and makes no entry; errors count their whole value.
  EXPECT_EQ(value("korven_gpu_nvlink_rx_bytes_total", link("0")), std::nullopt);
  // 4 replay plus 9 CRC errors, counted whole on the first reading.
  EXPECT_EQ(value("korven_gpu_nvlink_errors_total", link("0")), 13);
  EXPECT_FALSE(gpus().at(0).fabric_links.has_value());
  EXPECT_EQ(value("korven_gpu_nvlink_errors_total", link("2")), std::nullopt);  // inactive: nothing

  fake.script(R"(
gpu.0.nvlink.0.rx=1600
gpu.0.nvlink.0.tx=400
gpu.0.nvlink.0.err.dl_replay=6
gpu.0.nvlink.0.err.dl_recovery=2
gpu.0.nvlink.2.active=1
gpu.0.nvlink.2.rx=50
)");
  collect();
  EXPECT_EQ(value("korven_gpu_nvlink_rx_bytes_total", link("0")), 600);
  // Went down: nothing is added, so the series is not even created.
  EXPECT_EQ(value("korven_gpu_nvlink_tx_bytes_total", link("0")), std::nullopt);
  // 13, plus 2 from replay growing 4 to 6, plus 2 from recovery appearing at 2.
  EXPECT_EQ(value("korven_gpu_nvlink_errors_total", link("0")), 13 + 2 + 2);
  auto links = gpus().at(0).fabric_links;
  ASSERT_TRUE(links.has_value());
  ASSERT_EQ(links->size(), 1u);  // link 2 became active now: pair stored, no entry yet
  const agent_core::status::FabricLink& entry = links->at(0);
  EXPECT_EQ(entry.link, 0u);
  EXPECT_EQ(entry.link_type, agent_core::status::FabricLinkType::NvLink);
  EXPECT_EQ(entry.rx_bytes, 600u);
  EXPECT_EQ(entry.tx_bytes, 0u);
  EXPECT_EQ(entry.errors, 9u);  // the largest raw counter, not a sum or growth
  EXPECT_FALSE(gpus().at(0).nvlink.has_value());
  // The utilisation control is accepted only with the agent's setting; every active link set it.
  EXPECT_EQ(fake.calls("nvmlDeviceSetNvLinkUtilizationControl"), 3u);
}

TEST_F(GpuTest, ReplayCounter) {
  fake.set("device_count", 1);
  make();
  // 7 counts whole. The drop to 5 adds nothing and becomes the base, so 6 adds 1, giving 8.
  const std::vector<std::pair<unsigned, double>> readings = {{7, 7}, {5, 7}, {6, 8}};
  for (const auto& [reading, expected] : readings) {
    fake.set("gpu.0.replay", reading);
    collect();
    EXPECT_EQ(value("korven_gpu_pcie_replay_errors_total", dev("GPU-fake-0", "0")), expected)
        << reading;
  }
}

// Each compat family holds one series labelled with the resource prefix plus "/gpu". Every device
// overwrites it, so GPU 1's 70 and its 2000 mW, shown as 2, remain.
TEST_F(GpuTest, KubernetesCompatibilityCopiesEndWithLastDevice) {
  fake.script(
      "device_count=2\ngpu.0.temperature=40\ngpu.1.temperature=70\ngpu.0.power_mw=1000\ngpu.1."
      "power_mw=2000");
  GpuOptions options;
  options.k8s_mode = true;
  make(options);
  collect();
  std::string label = collector->resource_prefix() + "/gpu";
  EXPECT_EQ(gpu_fixture::series_count(registry, "korven_gpu_temperature_celsius_compat"), 1u);
  EXPECT_EQ(
      gpu_fixture::sample(registry, "korven_gpu_temperature_celsius_compat", {{"gpu", label}}), 70);
  EXPECT_EQ(gpu_fixture::sample(registry, "korven_gpu_power_watts_compat", {{"gpu", label}}), 2);
  EXPECT_EQ(gpu_fixture::series_count(registry, "korven_gpu_utilization_percent_compat"), 1u);
  EXPECT_EQ(gpu_fixture::series_count(registry, "korven_gpu_memory_used_bytes_compat"), 1u);
}

TEST_F(GpuTest, CountAndHandleFailuresKeepThePreviousList) {
  fake.set("device_count", 2);
  make();
  collect();
  ASSERT_EQ(gpus().size(), 2u);

  fake.set("device_count", 0);
  collect();
  // A count of zero is a successful collection that empties the list, unlike a failing count
  // below.
  EXPECT_TRUE(gpus().empty());  // no GPU: the list becomes empty
  fake.set("device_count", 2);
  collect();

  fake.fail("nvmlDeviceGetCount_v2", nv::kErrorUnknown);
  // A failing count makes collect_now return the library's error text and leaves the earlier
  // status list in place.
  auto counted = collector->collect_now(registry);
  ASSERT_FALSE(counted.ok());
  EXPECT_EQ(counted.error().message(), "Unknown Error");
  EXPECT_EQ(gpus().size(), 2u);
  // Code 0 clears the failure so the next collection can count again.
  fake.fail("nvmlDeviceGetCount_v2", 0);

  fake.set("gpu.0.temperature", 51);
  // The handle failure hits index 1 after index 0 has already been read in the same collection.
  fake.fail("nvmlDeviceGetHandleByIndex_v2", nv::kErrorGpuIsLost, "1");
  auto handled = collector->collect_now(registry);
  ASSERT_FALSE(handled.ok());
  EXPECT_EQ(handled.error().message(), "GPU is lost");
  EXPECT_EQ(gpus().size(), 2u);
  EXPECT_FALSE(gpus()[0].temperature_celsius == 51.0);  // the statuses gathered so far were dropped
  // Families of the earlier device keep this collection's values.
  EXPECT_EQ(value("korven_gpu_temperature_celsius", dev("GPU-fake-0", "0")), 51);
}

TEST_F(GpuTest, InitialisationFailureDisablesTheCollector) {
  fake.fail("nvmlInit_v2", nv::kErrorDriverNotLoaded);
  fake.set("device_count", 1);
  // make stores the collector's startup warning in warning; a failed initialisation disables the
  // collector.
  auto& c = make();
  EXPECT_EQ(warning, "GPU collector disabled: Driver Not Loaded");
  EXPECT_FALSE(c.has_library());
  collect();
  for (const auto& f : registry.gather())
    for (const char* prefix : {"korven_gpu_", "korven_mig_", "korven_pcie_"})
      EXPECT_NE(f.name.rfind(prefix, 0), 0u) << f.name;
  // A disabled collector never reaches the device count query.
  EXPECT_EQ(fake.calls("nvmlDeviceGetCount_v2"), 0u);

  // An unloadable main library also disables the collector, with a warning that has the same
  // prefix.
  make({}, {}, nv::LibraryPaths{gpu_fixture::fake_library("libno-such-library.so"), ""});
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->rfind("GPU collector disabled: ", 0), 0u) << *warning;
}

TEST_F(GpuTest, LibraryMissingMostFunctions) {
  fake_nvml::Control minimal(gpu_fixture::fake_library(fake_nvml::kMinimalLibraryFile));
  minimal.reset();
  minimal.set("device_count", 1);
  minimal.set("gpu.0.uuid", "GPU-min");
  // One minimal library serves as both the main and the MIG library.
  make({}, {}, nv::LibraryPaths{minimal.path(), minimal.path()});
  ASSERT_FALSE(warning.has_value());
  collect();
  auto list = gpus();
  ASSERT_EQ(list.size(), 1u);
  const auto& g = list[0];
  EXPECT_EQ(g.uuid, "GPU-min");
  EXPECT_FALSE(g.temperature_celsius.has_value());
  EXPECT_FALSE(g.identity->driver_version.has_value());
  EXPECT_FALSE(g.health->pstate.has_value());
  EXPECT_FALSE(g.topo->pci_link_gen.has_value());
  EXPECT_FALSE(value("korven_gpu_power_watts", dev("GPU-min", "0")).has_value());
  // As with failed queries, a missing function writes link width 0 and "other" 0 instead of
  // leaving the series out.
  EXPECT_EQ(value("korven_pcie_link_width", dev("GPU-min", "0")), 0);
  EXPECT_EQ(value("korven_gpu_throttle_reason", dev("GPU-min", "0", "reason", "other")), 0);
  // Destroying the collector shuts the library down exactly once.
  collector.reset();
  EXPECT_EQ(minimal.shutdown_total(), 1u);
}

// The collection runs on the collector's own workers: it needs no pool for blocking work.
TEST_F(GpuTest, CollectRunsOnWorkersOfItsOwn) {
  fake.set("device_count", 1);
  // The environment has only the test clock, so no pool for blocking work is provided.
  agent_core::collectors::CollectorEnv cenv;
  cenv.clock = clock;
  auto created = agent_core::collectors::GpuCollector::create(GpuOptions{}, status, cenv,
                                                              {fake.path(), fake.path()});
  boost::asio::io_context io;
  // co_spawn runs the collect coroutine on io; io.run returns once it finishes, and the future
  // then holds its result.
  auto done =
      boost::asio::co_spawn(io, created.collector->collect(registry), boost::asio::use_future);
  io.run();
  EXPECT_TRUE(done.get().ok());
  EXPECT_EQ(gpus().size(), 1u);
}

}  // namespace
