// MIG telemetry of the GPU collector against the stand-in library.
#include <filesystem>

#include "support/fixture_tree.hpp"
#include "support/gpu_fixture.hpp"

namespace {

using agent_core::collectors::GpuOptions;
using gpu_fixture::dev;
using gpu_fixture::Labels;
namespace nv = agent_core::nvml;

class GpuMig : public gpu_fixture::GpuTest {
 protected:
  GpuOptions mig_on(bool k8s = false) {
    GpuOptions o;
    o.enable_gpu_mig = true;
    o.k8s_mode = k8s;
    return o;
  }
  static Labels mig(const std::string& id) {
    return {{"gpu_uuid", "GPU-fake-0"}, {"gpu_index", "0"}, {"mig", id}};
  }
};

constexpr const char* kTwoMigDevices = R"(
device_count=1
gpu.0.mig_mode=1
gpu.0.max_mig=7
gpu.0.gi.2.profile=9
gpu.0.gi.2.start=4
gpu.0.gi.2.size=2
gpu.0.ci.2.1.profile=3
gpu.0.ci.2.1.start=0
gpu.0.ci.2.1.size=1
gpu.0.mig.0.uuid=MIG-aaaa
gpu.0.mig.0.gi=2
gpu.0.mig.0.ci=1
gpu.0.mig.0.mem_total=10737418240
gpu.0.mig.0.mem_used=1048576
gpu.0.mig.0.util=40
gpu.0.mig.0.bar1_total=4294967296
gpu.0.mig.0.bar1_used=65536
gpu.0.mig.0.ecc_corrected=3
gpu.0.mig.0.ecc_uncorrected=1
gpu.0.mig.3.uuid=MIG-bbbb
gpu.0.mig.3.gi=2
gpu.0.mig.3.ci=1
)";

// Device 0 is read in full and device 3 has only a uuid and instance ids, so the test checks both
// a complete and a sparse MIG device. Both point at GPU instance 2 and compute instance 1, so
// their profile and placement labels come from that instance.
TEST_F(GpuMig, TreeWithInstancesAndDevices) {
  fake.script(kTwoMigDevices);
  // The failure targets only "0.3", which is MIG index 3 of GPU 0. Device 3 gets no memory
  // readings, while device 0 is still read in full.
  fake.fail("nvmlDeviceGetMemoryInfo", nv::kErrorNotSupported, "0.3");
  make(mig_on());
  collect();
  EXPECT_EQ(value("korven_gpu_mig_supported", dev("GPU-fake-0", "0")), 1);
  EXPECT_EQ(value("korven_gpu_mig_enabled", dev("GPU-fake-0", "0")), 1);
  // The placement label joins the instance's start and size as "start:slice<size>": gi.2.start=4
  // and gi.2.size=2 give "4:slice2".
  EXPECT_EQ(value("korven_mig_gpu_instance_info", {{"gpu_uuid", "GPU-fake-0"},
                                                   {"gpu_index", "0"},
                                                   {"gi", "2"},
                                                   {"profile", "9"},
                                                   {"placement", "4:slice2"}}),
            1);
  // eng_profile is an empty label here because the script gives the compute instance no engine
  // profile; the tree below keeps eng_profile_id absent for the same reason.
  EXPECT_EQ(value("korven_mig_compute_instance_info", {{"gpu_uuid", "GPU-fake-0"},
                                                       {"gpu_index", "0"},
                                                       {"gi", "2"},
                                                       {"ci", "1"},
                                                       {"profile", "3"},
                                                       {"eng_profile", ""},
                                                       {"placement", "0:slice1"}}),
            1);
  // One series each shows that only the instances in the script are exported.
  EXPECT_EQ(gpu_fixture::series_count(registry, "korven_mig_gpu_instance_info"), 1u);
  EXPECT_EQ(gpu_fixture::series_count(registry, "korven_mig_compute_instance_info"), 1u);
  const std::vector<std::pair<std::string, double>> readings = {
      {"korven_mig_utilization_percent", 40},    {"korven_mig_memory_total_bytes", 10737418240.0},
      {"korven_mig_memory_used_bytes", 1048576}, {"korven_mig_bar1_total_bytes", 4294967296.0},
      {"korven_mig_bar1_used_bytes", 65536},     {"korven_mig_ecc_corrected_total", 3},
      {"korven_mig_ecc_uncorrected_total", 1},
  };
  for (const auto& [family, expected] : readings)
    EXPECT_EQ(value(family, mig("MIG-aaaa")), expected) << family;
  // A failed memory query leaves the series out entirely rather than writing a zero.
  EXPECT_FALSE(value("korven_mig_memory_total_bytes", mig("MIG-bbbb")).has_value());
  // Device b has no readings, yet its info series still gets profile 9 and placement "4:slice2"
  // through GPU instance 2.
  EXPECT_EQ(value("korven_mig_info", {{"gpu_uuid", "GPU-fake-0"},
                                      {"gpu_index", "0"},
                                      {"mig", "MIG-bbbb"},
                                      {"profile", "9"},
                                      {"placement", "4:slice2"}}),
            1);
  // No SM-count or energy series appear for MIG devices, which matches the absent sm_count in the
  // status below.
  EXPECT_EQ(gpu_fixture::series_count(registry, "korven_mig_sm_count"), 0u);
  EXPECT_EQ(gpu_fixture::series_count(registry, "korven_mig_energy_joules_total"), 0u);

  // The status tree is built in the same collection as the metrics, so both views must agree.
  auto g = gpus().at(0);
  EXPECT_TRUE(g.capabilities->mig);
  ASSERT_TRUE(g.mig_tree.has_value());
  const agent_core::status::MigTree& t = *g.mig_tree;
  EXPECT_TRUE(t.supported);
  EXPECT_TRUE(t.enabled);
  ASSERT_EQ(t.gpu_instances.size(), 1u);
  EXPECT_EQ(t.gpu_instances[0].id, 2u);
  EXPECT_EQ(t.gpu_instances[0].profile_id, 9u);
  EXPECT_EQ(t.gpu_instances[0].placement, "4:slice2");
  ASSERT_EQ(t.compute_instances.size(), 1u);
  EXPECT_EQ(t.compute_instances[0].gpu_instance_id, 2u);
  EXPECT_EQ(t.compute_instances[0].id, 1u);
  EXPECT_EQ(t.compute_instances[0].profile_id, 3u);
  EXPECT_FALSE(t.compute_instances[0].eng_profile_id.has_value());
  ASSERT_EQ(t.devices.size(), 2u);  // of 7 possible indexes, two handles: in index order
  const agent_core::status::MigDeviceStatus& a = t.devices[0];
  EXPECT_EQ(a.id, "MIG-aaaa");
  // When the uuid query succeeds, id and uuid hold the same string.
  EXPECT_EQ(a.uuid, "MIG-aaaa");
  EXPECT_EQ(a.memory_total_bytes, 10737418240ull);
  EXPECT_EQ(a.util_percent, 40u);
  EXPECT_FALSE(a.sm_count.has_value());
  EXPECT_EQ(a.profile, "9");
  EXPECT_EQ(a.placement, "4:slice2");
  EXPECT_EQ(a.bar1_used_bytes, 65536u);
  EXPECT_EQ(a.ecc_corrected, 3u);
  EXPECT_EQ(a.ecc_uncorrected, 1u);
  const agent_core::status::MigDeviceStatus& b = t.devices[1];
  EXPECT_EQ(b.id, "MIG-bbbb");
  EXPECT_FALSE(b.memory_total_bytes.has_value());
  EXPECT_FALSE(b.memory_used_bytes.has_value());
}

// Two cases share one script. When mode reads 0, MIG counts as supported but not enabled. When the
// mode query fails, it counts as neither. In both cases the scripted mig.0 device is not walked,
// so no info series and an empty tree appear.
TEST_F(GpuMig, ModeOffAndModeQueryFailing) {
  struct Case {
    const char* name;
    bool query_fails;
    double supported;
  };
  for (const Case& c : {Case{"mode off", false, 1}, Case{"query fails", true, 0}}) {
    // Resetting the library state and building a new registry for each case keeps one case's
    // series from showing up in the next.
    fake.reset();
    fake.script("device_count=1\ngpu.0.mig_mode=0\ngpu.0.max_mig=2\ngpu.0.mig.0.uuid=MIG-x");
    if (c.query_fails) fake.fail("nvmlDeviceGetMigMode", nv::kErrorNotSupported);
    registry = agent_core::metrics::MetricsRegistry::create().value();
    make(mig_on());
    collect();
    EXPECT_EQ(value("korven_gpu_mig_supported", dev("GPU-fake-0", "0")), c.supported) << c.name;
    EXPECT_EQ(value("korven_gpu_mig_enabled", dev("GPU-fake-0", "0")), 0) << c.name;
    EXPECT_EQ(gpu_fixture::series_count(registry, "korven_mig_info"), 0u) << c.name;
    auto tree = gpus().at(0).mig_tree;
    ASSERT_TRUE(tree.has_value()) << c.name;
    EXPECT_EQ(tree->supported, c.supported == 1) << c.name;
    EXPECT_FALSE(tree->enabled);
    EXPECT_TRUE(tree->gpu_instances.empty() && tree->compute_instances.empty() &&
                tree->devices.empty());
  }
}

// Two cases: a MIG library that cannot be loaded, and one that lacks most functions. Both remove
// every MIG family and the tree, while normal readings still come from the main library.
TEST_F(GpuMig, MissingOrIncompleteLibraryGivesNoMigView) {
  for (const std::string& path : {gpu_fixture::fake_library("libno-such-library.so.1"),
                                  gpu_fixture::fake_library(fake_nvml::kMinimalLibraryFile)}) {
    fake.reset();
    fake.script(kTwoMigDevices);
    fake.set("gpu.0.temperature", 55);
    registry = agent_core::metrics::MetricsRegistry::create().value();
    // The first path is the main library; the second is the MIG library under test.
    make(mig_on(), {}, nv::LibraryPaths{fake.path(), path});
    collect();
    EXPECT_FALSE(value("korven_gpu_mig_supported", dev("GPU-fake-0", "0")).has_value()) << path;
    EXPECT_FALSE(value("korven_gpu_mig_enabled", dev("GPU-fake-0", "0")).has_value()) << path;
    EXPECT_FALSE(gpus().at(0).mig_tree.has_value()) << path;
    // Temperature is still read, which shows that only the MIG view is dropped.
    EXPECT_EQ(value("korven_gpu_temperature_celsius", dev("GPU-fake-0", "0")), 55) << path;
  }
}

// A MIG library that is not there is looked for again at the next collection (with two GPUs:
// the second GPU's probe in a collection does not look again).
TEST_F(GpuMig, AMigLibraryThatAppearsIsUsedFromTheNextCollection) {
  korven_test::FixtureTree tree;
  // Nothing exists at this path yet, so the first collection finds no MIG library.
  const std::string path = tree.path("libmig.so.1");
  // Setting device_count again after the script raises the count to two, which GPU-fake-1 below
  // needs.
  fake.script(std::string(kTwoMigDevices) + "device_count=2\ngpu.1.mig_mode=1\n");
  make(mig_on(), {}, nv::LibraryPaths{fake.path(), path});
  collect();
  for (const char* index : {"0", "1"}) {
    const auto gpu = dev(std::string("GPU-fake-") + index, index);
    EXPECT_FALSE(value("korven_gpu_mig_enabled", gpu).has_value()) << index;
  }
  // The symlink makes the library appear at the expected path between collections.
  std::filesystem::create_symlink(fake.path(), path);
  collect();
  for (const char* index : {"0", "1"}) {
    const auto gpu = dev(std::string("GPU-fake-") + index, index);
    EXPECT_EQ(value("korven_gpu_mig_enabled", gpu), 1) << index;
  }
}

TEST_F(GpuMig, UnknownUuidAndKubernetesCopies) {
  fake.script(R"(
device_count=1
gpu.0.mig_mode=1
gpu.0.max_mig=1
gpu.0.mig.0.util=25
gpu.0.mig.0.bar1_total=100
gpu.0.mig.0.bar1_used=10
gpu.0.mig.0.ecc_corrected=4
)");
  // "0.0" targets MIG index 0 of GPU 0, so this device's name falls back to the form "mig" plus
  // its index.
  fake.fail("nvmlDeviceGetUUID", nv::kErrorUnknown, "0.0");
  make(mig_on(true));
  collect();
  // max_mig=1 gives a single device at position 0.
  auto d = gpus().at(0).mig_tree->devices.at(0);
  EXPECT_EQ(d.id, "mig0");
  EXPECT_FALSE(d.uuid.has_value());
  EXPECT_FALSE(d.profile.has_value());
  // The script has no GPU-instance data, so profile stays absent and placement falls back to a
  // "gi" form built from the instance id.
  EXPECT_EQ(d.placement, "gi0");
  // In kubernetes mode every MIG reading is also written under a copy id: the resource prefix plus
  // "/mig-generic".
  const std::string copy = collector->resource_prefix() + "/mig-generic";
  for (const std::string& id : {std::string("mig0"), copy}) {
    EXPECT_EQ(value("korven_mig_utilization_percent", mig(id)), 25) << id;
    EXPECT_EQ(value("korven_mig_bar1_total_bytes", mig(id)), 100) << id;
    EXPECT_EQ(value("korven_mig_bar1_used_bytes", mig(id)), 10) << id;
    EXPECT_EQ(value("korven_mig_ecc_corrected_total", mig(id)), 4) << id;
  }
  // The info series is written only under the device's own id, never under the copy.
  EXPECT_EQ(gpu_fixture::series_count(registry, "korven_mig_info"), 1u);  // no second series
  EXPECT_EQ(value("korven_mig_info", {{"gpu_uuid", "GPU-fake-0"},
                                      {"gpu_index", "0"},
                                      {"mig", "mig0"},
                                      {"profile", ""},
                                      {"placement", "gi0"}}),
            1);
}

// Trace of the steps: 3 counts whole, so 3. A repeat of 3 adds nothing. 5 adds 2, giving 5. A drop
// to 1 adds nothing and makes 1 the new base. 2 then adds 1, giving 6. The copy series follows the
// same totals.
TEST_F(GpuMig, EccCountersAddGrowthSincePreviousReading) {
  fake.script("device_count=1\ngpu.0.mig_mode=1\ngpu.0.max_mig=1\ngpu.0.mig.0.uuid=MIG-e");
  make(mig_on(true));
  const std::string copy = collector->resource_prefix() + "/mig-generic";
  const std::vector<std::pair<unsigned long long, double>> steps = {
      {3, 3}, {3, 3}, {5, 5}, {1, 5}, {2, 6}};
  for (const auto& [total, expected] : steps) {
    fake.set("gpu.0.mig.0.ecc_corrected", total);
    collect();
    EXPECT_EQ(value("korven_mig_ecc_corrected_total", mig("MIG-e")), expected) << total;
    EXPECT_EQ(value("korven_mig_ecc_corrected_total", mig(copy)), expected) << total;
  }
}

}  // namespace
