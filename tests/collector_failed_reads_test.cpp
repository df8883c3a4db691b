// Host files that cannot be read or parsed: the readings they feed keep their last values, never
// 0. A file every Linux node has that fails to read (not merely absent) fails the collection
// of each collector that reads it, with the file named; an absent or garbled file, and every
// optional file, is skipped without a failure.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "base/error.hpp"
#include "collectors/cpu.hpp"
#include "collectors/disk.hpp"
#include "collectors/memory.hpp"
#include "collectors/network.hpp"
#include "collectors/numa.hpp"
#include "metrics/registry.hpp"
#include "status/state.hpp"
#include "support/collect_once.hpp"
#include "support/fixture_tree.hpp"
#include "support/net_dev_text.hpp"
#include "support/scratch_host.hpp"

namespace agent_core::collectors {
namespace {

using korven_test::collect_once;
using korven_test::gathered_value;

// Every host collector over one scratch host.
struct HostRig : korven_test::ScratchHost {
  std::vector<std::unique_ptr<Collector>> collectors;

  HostRig() {
    tree.write("sys/devices/system/node/node0/cpulist", "0\n");
    CollectorEnv env = host_env();
    collectors.push_back(std::make_unique<CpuCollector>(status, env, 100.0));
    collectors.push_back(std::make_unique<NumaCollector>(env));
    collectors.push_back(std::make_unique<MemoryCollector>(status, env));
    collectors.push_back(std::make_unique<DiskCollector>(
        status, env, [](const std::string&) { return std::nullopt; }));
    collectors.push_back(std::make_unique<NetworkCollector>(status, env));
  }
  // Each collector's error text, by name, for those that failed.
  std::map<std::string, std::string> tick() {
    clock->advance_ms(5000);
    std::map<std::string, std::string> failed;
    for (const auto& collector : collectors) {
      Result<void> outcome = collect_once(*collector, registry);
      if (!outcome.ok()) failed[std::string(collector->name())] = outcome.error().render();
    }
    return failed;
  }
};

// Every file of the host, at one of three readings 5 s apart: each value grows from one to the
// next.
std::map<std::string, std::string> host_files(int reading) {
  const std::string n[] = {"1", "2", "4"};
  const std::string& k = n[reading];
  const std::string io_ms[] = {"4000", "8000", "16000"};  // busy 80 % of each interval
  return {
      {"proc/stat",
       "cpu 100 0 100 800 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0\nintr 5\nctxt " + k + "00\n"},
      {"proc/loadavg", k + ".50 0.25 0.12 1/100 7\n"},
      {"proc/uptime", "360" + k + ".5 100.0\n"},
      {"proc/meminfo", "MemTotal: " + k + "6384 kB\nMemFree: 4096 kB\nMemAvailable: 8192 kB\n"},
      {"proc/vmstat", "pgpgin " + k + "0\npgpgout 20\n"},
      {"proc/diskstats", "8 0 sda " + k + "0 0 0 0 0 0 0 0 0 " + io_ms[reading] + " 0\n"},
      {"proc/net/dev", std::string(korven_test::kNetDevHeader) + "eth0: " + k +
                           "00 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"},
      {"sys/devices/system/node/node0/meminfo",
       "Node 0 MemTotal: " + k + "024 kB\nNode 0 MemFree: 512 kB\n"},
  };
}

// A NUL byte before every number, as a broken file system can serve.
std::string with_nuls(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool starts = i == 0 || text[i - 1] == ' ' || text[i - 1] == '\n';
    if (starts && text[i] >= '0' && text[i] <= '9') out.push_back('\0');
    out.push_back(text[i]);
  }
  return out;
}

TEST(FailedHostReads, KeepTheLastValuesAndFailTheCollectorsOfRequiredFiles) {
  struct File {
    const char* path;
    std::set<std::string> readers;  // the collectors that fail when it cannot be read
    std::function<std::optional<double>(const HostRig&)> value;
    double second, third;  // the value after the second reading and after the third
    // A value set against the time since the object's last reading holds only when the whole
    // file went unread: one garbled line still starts a new interval for its object.
    bool whole_file_only = false;
  };
  const File files[] = {
      {"proc/stat",
       {"cpu", "numa"},
       [](const HostRig& rig) {
         return gathered_value(rig.registry, "korven_cpu_context_switches_total");
       },
       100.0,
       300.0},
      {"proc/loadavg",
       {"cpu"},
       [](const HostRig& rig) { return gathered_value(rig.registry, "korven_cpu_load_avg_1m"); },
       2.5,
       4.5},
      {"proc/uptime",
       {"cpu"},
       [](const HostRig& rig) -> std::optional<double> {
         const auto uptime = rig.status.snapshot().uptime_seconds;
         if (!uptime) return std::nullopt;
         return static_cast<double>(*uptime);
       },
       3602.0,
       3604.0},
      {"proc/meminfo",
       {"memory"},
       [](const HostRig& rig) { return gathered_value(rig.registry, "korven_memory_total_bytes"); },
       26384.0 * 1024,
       46384.0 * 1024},
      {"proc/vmstat",
       {"memory"},
       [](const HostRig& rig) {
         return gathered_value(rig.registry, "korven_page_in_bytes_total");
       },
       10.0 * 1024,
       30.0 * 1024},
      {"proc/diskstats",
       {"disk"},
       [](const HostRig& rig) {
         return gathered_value(rig.registry, "korven_disk_read_ops_total", {{"device", "sda"}});
       },
       20.0,
       40.0},
      // A reading that failed leaves its interval open: the next one's differences span both
      // intervals and are set against both, so no false busy flag or doubled rate follows.
      {"proc/diskstats",
       {"disk"},
       [](const HostRig& rig) {
         return gathered_value(rig.registry, "korven_disk_degradation_busy", {{"device", "sda"}});
       },
       0.0,
       0.0,
       true},
      {"proc/net/dev",
       {"network"},
       [](const HostRig& rig) {
         return gathered_value(rig.registry, "korven_network_rx_bytes_total", {{"iface", "eth0"}});
       },
       200.0,
       400.0},
      {"proc/net/dev",
       {"network"},
       [](const HostRig& rig) { return rig.status.snapshot().net_rx_bytes_per_sec; },
       20.0,
       20.0,
       true},
      // A NUMA node's file is optional: whatever goes wrong with it, nothing fails.
      {"sys/devices/system/node/node0/meminfo",
       {},
       [](const HostRig& rig) {
         return gathered_value(rig.registry, "korven_numa_memory_total_bytes", {{"node", "0"}});
       },
       2024.0 * 1024,
       4024.0 * 1024},
  };
  struct Fault {
    const char* name;
    std::function<void(HostRig&, const std::string& path, const std::string& good)> apply;
    int error;               // the read's errno; 0 when the read itself succeeds or finds no file
    bool whole_file = true;  // the file goes unread
  };
  const Fault faults[] = {
      {"absent",
       [](HostRig& rig, const std::string& path, const std::string&) { rig.tree.remove(path); }, 0},
      {"a directory in its place",
       [](HostRig& rig, const std::string& path, const std::string&) {
         rig.tree.remove(path);
         rig.tree.write(path + "/entry", "");
       },
       EISDIR},
      // What a broken FUSE mount answers; a read at offset 0 of this file fails with EIO.
      {"an I/O error",
       [](HostRig& rig, const std::string& path, const std::string&) {
         rig.tree.remove(path);
         rig.tree.symlink("/proc/self/mem", path);
       },
       EIO},
      {"a NUL before every number",
       [](HostRig& rig, const std::string& path, const std::string& good) {
         rig.tree.write(path, with_nuls(good));
       },
       0, false},
  };

  for (const File& file : files) {
    for (const Fault& fault : faults) {
      if (file.whole_file_only && !fault.whole_file) continue;
      SCOPED_TRACE(std::string(file.path) + ", " + fault.name);
      HostRig rig;
      for (int reading : {0, 1}) {
        for (const auto& [path, text] : host_files(reading)) rig.tree.write(path, text);
        EXPECT_TRUE(rig.tick().empty());
      }
      ASSERT_EQ(file.value(rig), file.second);

      fault.apply(rig, file.path, host_files(1).at(file.path));
      std::map<std::string, std::string> expected;
      if (fault.error != 0) {
        for (const std::string& reader : file.readers)
          expected[reader] =
              "reading " + rig.tree.path(file.path) + ": " + os_error_text(fault.error);
      }
      EXPECT_EQ(rig.tick(), expected);
      EXPECT_EQ(file.value(rig), file.second);

      // The next good reading goes on from the last one that was read.
      rig.tree.remove(file.path);
      for (const auto& [path, text] : host_files(2)) rig.tree.write(path, text);
      EXPECT_TRUE(rig.tick().empty());
      EXPECT_EQ(file.value(rig), file.third);
    }
  }
}

}  // namespace
}  // namespace agent_core::collectors
