// Interfaces, block devices and mounts that a reading no longer lists: their series leave the
// registry with the collector's previous reading of them, and one that comes back counts from
// its own first reading. A reading that fails removes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "collectors/disk.hpp"
#include "collectors/network.hpp"
#include "metrics/registry.hpp"
#include "status/state.hpp"
#include "support/collect_once.hpp"
#include "support/fixture_tree.hpp"
#include "support/net_dev_text.hpp"
#include "support/scratch_host.hpp"
#include "tsdb/sampling.hpp"

namespace agent_core::collectors {
namespace {

using korven_test::collect_once;
using korven_test::gathered_value;

// One /proc/net/dev line: received bytes and dropped packets, everything else 0.
std::string dev_line(const std::string& name, uint64_t rx_bytes, uint64_t rx_drop) {
  return name + ": " + std::to_string(rx_bytes) + " 0 0 " + std::to_string(rx_drop) +
         " 0 0 0 0 0 0 0 0 0 0 0 0\n";
}

// One /proc/diskstats line: reads completed and milliseconds of I/O, everything else 0.
std::string diskstats_line(const std::string& name, uint64_t reads, uint64_t io_ms) {
  return "8 0 " + name + " " + std::to_string(reads) + " 0 0 0 0 0 0 0 0 " + std::to_string(io_ms) +
         " 0\n";
}

// Both collectors over one scratch host. The base objects (eth0, sda, "/") are always there
// and never degraded; the object under test comes and goes beside them.
struct HostRig : korven_test::ScratchHost {
  std::map<std::string, uint64_t> space_totals;  // what the space probe answers, by mount
  std::unique_ptr<NetworkCollector> network;
  std::unique_ptr<DiskCollector> disk;

  HostRig() {
    CollectorEnv env = host_env();
    network = std::make_unique<NetworkCollector>(status, env);
    sys::SpaceProbe probe = [this](const std::string& point) -> std::optional<sys::SpaceInfo> {
      auto it = space_totals.find(point);
      if (it == space_totals.end()) return std::nullopt;
      return sys::SpaceInfo{it->second, it->second / 2};
    };
    disk = std::make_unique<DiskCollector>(status, env, probe);
    write_base();
  }
  void write_base() {
    tree.write("proc/net/dev", std::string(korven_test::kNetDevHeader) + dev_line("eth0", 100, 0));
    tree.write("proc/diskstats", diskstats_line("sda", 10, 10));
    tree.write("proc/mounts", "/dev/sda1 / ext4 rw 0 0\n");
    space_totals = {{"/", 5000}};
  }
  void tick() {
    clock->advance_ms(1000);
    ASSERT_TRUE(collect_once(*network, registry).ok());
    ASSERT_TRUE(collect_once(*disk, registry).ok());
  }
  size_t series() const {
    size_t n = 0;
    for (const auto& family : registry.gather()) n += family.samples.size();
    return n;
  }
  // How many families hold a series with this label, in the render and in the store's
  // samples (which must agree).
  size_t families_with(const std::string& label, const std::string& value) const {
    const std::pair<std::string, std::string> pair{label, value};
    size_t families = 0;
    for (const auto& family : registry.gather()) {
      for (const auto& sample : family.samples) {
        if (std::find(sample.labels.begin(), sample.labels.end(), pair) == sample.labels.end())
          continue;
        ++families;
        break;
      }
    }
    std::set<std::string> sampled;
    for (const auto& sample : tsdb::samples_from_registry(registry, 0)) {
      if (std::find(sample.labels.begin(), sample.labels.end(), pair) != sample.labels.end())
        sampled.insert(sample.metric);
    }
    EXPECT_EQ(sampled.size(), families) << label << "=" << value;
    return families;
  }
};

TEST(DepartedHostObjects, SeriesGoWithTheObjectAndComeBackAfresh) {
  struct Kind {
    const char* label;
    const char* name;
    size_t families;      // every family labelled by this kind of object
    const char* counter;  // the family that shows the object's total
    // Writes the reading with the object at this total (its degradation raised), or without it.
    std::function<void(HostRig&, std::optional<uint64_t>)> write;
    const char* file;  // removing it makes the reading fail
    // The status flag of the object's collector, and whether the object raises it.
    std::function<bool(const HostRig&)> degraded;
    bool raises;
  };
  const Kind kinds[] = {
      {"iface", "veth7", 8, "korven_network_rx_bytes_total",
       [](HostRig& rig, std::optional<uint64_t> total) {
         std::string text = std::string(korven_test::kNetDevHeader) + dev_line("eth0", 100, 0);
         if (total) text += dev_line("veth7", *total, 1);
         rig.tree.write("proc/net/dev", text);
       },
       "proc/net/dev", [](const HostRig& rig) { return rig.status.network_degraded().load(); },
       true},
      // 100 ms per read: the latency flag is raised whenever the device is read.
      {"device", "sdx", 8, "korven_disk_read_ops_total",
       [](HostRig& rig, std::optional<uint64_t> total) {
         std::string text = diskstats_line("sda", 10, 10);
         if (total) text += diskstats_line("sdx", *total, *total * 100);
         rig.tree.write("proc/diskstats", text);
       },
       "proc/diskstats", [](const HostRig& rig) { return rig.status.disk_degraded().load(); },
       true},
      {"mount", "/data", 3, "korven_disk_total_bytes",
       [](HostRig& rig, std::optional<uint64_t> total) {
         std::string text = "/dev/sda1 / ext4 rw 0 0\n";
         rig.space_totals = {{"/", 5000}};
         if (total) {
           text += "/dev/sdb1 /data xfs rw 0 0\n";
           rig.space_totals["/data"] = *total;
         }
         rig.tree.write("proc/mounts", text);
       },
       "proc/mounts", [](const HostRig& rig) { return rig.status.disk_degraded().load(); }, false},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.label);
    HostRig rig;
    auto total = [&] {
      return gathered_value(rig.registry, kind.counter, {{kind.label, kind.name}});
    };
    rig.tick();
    const size_t base_series = rig.series();

    kind.write(rig, 1000);
    rig.tick();
    EXPECT_EQ(rig.families_with(kind.label, kind.name), kind.families);
    EXPECT_EQ(total(), 1000.0);
    EXPECT_EQ(kind.degraded(rig), kind.raises);

    // A reading that fails says nothing about the object: everything stays.
    rig.tree.remove(kind.file);
    rig.tick();
    EXPECT_EQ(rig.families_with(kind.label, kind.name), kind.families);
    EXPECT_EQ(total(), 1000.0);
    EXPECT_EQ(kind.degraded(rig), kind.raises);

    // Gone from a reading that succeeded: no series of it anywhere, and its flag no longer
    // counts; the base objects keep theirs.
    kind.write(rig, std::nullopt);
    rig.tick();
    EXPECT_EQ(rig.families_with(kind.label, kind.name), 0u);
    EXPECT_EQ(rig.series(), base_series);
    EXPECT_FALSE(kind.degraded(rig));
    EXPECT_EQ(gathered_value(rig.registry, "korven_network_rx_bytes_total", {{"iface", "eth0"}}),
              100.0);
    EXPECT_EQ(gathered_value(rig.registry, "korven_disk_read_ops_total", {{"device", "sda"}}),
              10.0);
    EXPECT_EQ(gathered_value(rig.registry, "korven_disk_total_bytes", {{"mount", "/"}}), 5000.0);

    // Back with a lower total, as a new object under the old name is: counted from zero, not
    // compared with the total it had before it went.
    kind.write(rig, 300);
    rig.tick();
    EXPECT_EQ(rig.families_with(kind.label, kind.name), kind.families);
    EXPECT_EQ(total(), 300.0);
    EXPECT_EQ(kind.degraded(rig), kind.raises);
    // And from then on against its new previous reading.
    kind.write(rig, 350);
    rig.tick();
    EXPECT_EQ(total(), 350.0);
  }
}

TEST(DepartedHostObjects, ChurnOfInterfacesLeavesTheRegistryAtItsBase) {
  HostRig rig;
  // The second reading is the steady one: the first reports latencies since boot.
  rig.tick();
  rig.tick();
  const std::string base = rig.registry.encode().value();
  const size_t base_series = rig.series();

  // A node that makes and deletes interfaces all the time: ten new names every reading.
  size_t most_series = 0;
  for (int reading = 0; reading < 200; ++reading) {
    std::string text = std::string(korven_test::kNetDevHeader) + dev_line("eth0", 100, 0);
    for (int k = 0; k < 10; ++k)
      text += dev_line("veth" + std::to_string(reading) + "x" + std::to_string(k), 64, 0);
    rig.tree.write("proc/net/dev", text);
    rig.tick();
    most_series = std::max(most_series, rig.series());
  }
  // Only the interfaces of one reading were ever there at once, eight series each.
  EXPECT_EQ(most_series, base_series + 10 * 8);

  rig.write_base();
  rig.tick();
  EXPECT_EQ(rig.series(), base_series);
  EXPECT_EQ(rig.registry.encode().value(), base);
  EXPECT_EQ(rig.registry.registry->read_domain()->pending(), 0u);
}

}  // namespace
}  // namespace agent_core::collectors
