// Host files that never answer (a stuck sensor bus, stood for by a FIFO): each host collector
// that reads one fails alone, naming the file, tick after tick and with one worker in it, while
// the others go on and it still makes its other readings; nothing is read while the agent is
// built.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "runtime/host_reads.hpp"
#include "support/agent_harness.hpp"
#include "support/collect_once.hpp"
#include "support/stuck_file.hpp"

namespace agent_core::sys {
namespace {

using runtime::HostReads;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The host collectors over a whole host root with one file made a FIFO.
struct StuckHostRow {
  const char* fifo;     // below the host root
  const char* read_as;  // the path the collectors read it by (through a class link), or null
  // Those that read it: the first waits for it until the deadline, the others are refused it.
  std::vector<std::string> failing;
  // Those whose sign below the file itself gives; every other collector, failing or not,
  // still shows its work from its other readings.
  std::vector<std::string> hidden = {};
};

// A family that shows each collector's work.
struct Sign {
  const char* collector;
  const char* family;
};
constexpr Sign kSigns[] = {
    {"cpu", "korven_cpu_usage_percent"},          {"numa", "korven_numa_memory_total_bytes"},
    {"memory", "korven_memory_total_bytes"},      {"disk", "korven_disk_total_bytes"},
    {"network", "korven_network_rx_bytes_total"}, {"power", "korven_cpu_temperature_celsius"},
};

// A labelled series, or a value other than the 0 an unlabelled gauge starts at.
bool shows_work(const metrics::MetricsRegistry& metrics, const Sign& sign) {
  for (const auto& family : metrics.gather()) {
    if (family.name != sign.family) continue;
    for (const auto& sample : family.samples)
      if (!sample.labels.empty() || sample.value != 0) return true;
  }
  return false;
}

std::optional<status::CollectorError> last_error_of(const status::StatusState& status,
                                                    const std::string& name) {
  std::optional<status::CollectorError> found;
  for (const auto& e : status.snapshot().last_errors)
    if (e.collector == name) found = e;
  return found;
}

// An agent over the fixture host with every collector that reads host files, its reads made
// through `reads`.
korven_test::AgentHarness every_host_collector(const std::shared_ptr<HostReads>& reads) {
  return korven_test::AgentHarness(
      [](config::AgentConfig& c) {
        c.enable_cpu = c.enable_memory = c.enable_disk = c.enable_network = true;
        c.enable_power = true;
      },
      {"agent/tick1"}, [reads](AgentDeps& deps) { deps.host_reads = reads; });
}

TEST(HostFiles, EachKindThatDoesNotAnswerFailsItsCollectorsAloneTickAfterTick) {
  const StuckHostRow rows[] = {
      {"proc/meminfo", nullptr, {"memory"}, {"memory"}},
      {"proc/vmstat", nullptr, {"memory"}},
      {"proc/stat", nullptr, {"cpu", "numa"}, {"cpu"}},
      {"proc/loadavg", nullptr, {"cpu"}},
      {"proc/uptime", nullptr, {"cpu"}},
      {"proc/net/dev", nullptr, {"network"}, {"network"}},
      {"proc/net/netstat", nullptr, {"network"}},
      {"proc/mounts", nullptr, {"disk"}, {"disk"}},
      {"proc/diskstats", nullptr, {"disk"}},
      {"sys/devices/system/cpu/cpu1/cpufreq/scaling_cur_freq", nullptr, {"cpu", "numa"}},
      {"sys/devices/system/node/node0/cpulist", nullptr, {"numa"}},  // found at the start
      {"sys/devices/system/node/node0/meminfo", nullptr, {"numa"}},
      {"sys/devices/system/node/node1/distance", nullptr, {"numa"}},
      {"sys/devices/platform/coretemp.0/hwmon/hwmon0/name",
       "sys/class/hwmon/hwmon0/name",
       {"power"},
       {"power"}},  // found at the start
      {"sys/devices/platform/coretemp.0/hwmon/hwmon0/temp2_input",
       "sys/class/hwmon/hwmon0/temp2_input",
       {"power"}},
      {"sys/devices/LNXSYSTM:00/LNXSYBUS:00/ACPI000D:00/hwmon/hwmon1/power1_input",
       "sys/class/hwmon/hwmon1/power1_input",
       {"power"}},
      {"sys/devices/virtual/powercap/intel-rapl/intel-rapl:0/name",
       "sys/class/powercap/intel-rapl:0/name",
       {"power"}},  // found at the start
      {"sys/devices/virtual/powercap/intel-rapl/intel-rapl:0/intel-rapl:0:0/energy_uj",
       "sys/class/powercap/intel-rapl:0:0/energy_uj",
       {"power"}},
  };
  for (const StuckHostRow& row : rows) {
    SCOPED_TRACE(row.fifo);
    auto reads = std::make_shared<HostReads>();
    korven_test::AgentHarness h = every_host_collector(reads);
    // Declared after the harness, so released before it stops its threads.
    korven_test::StuckFile stuck(h.host().root() / row.fifo);
    const std::string named = (h.host().root() / (row.read_as ? row.read_as : row.fifo)).string();

    // Nothing is read while the agent is built.
    auto built = std::async(std::launch::async, [&h] { h.serve(); });
    const bool started = built.wait_for(30s) == std::future_status::ready;
    if (!started) stuck.release();
    built.get();
    ASSERT_TRUE(started) << "the start waited for a read";
    ASSERT_EQ(reads->unfinished(), 0u);

    const metrics::MetricsRegistry& metrics = h.http_state().metrics;
    const status::StatusState& status = h.http_state().status;
    auto errors = [&](const std::string& collector) {
      return korven_test::gathered_value(metrics, "korven_agent_errors_total",
                                         {{"collector", collector}});
    };
    for (int tick = 1; tick <= 3; ++tick) {
      SCOPED_TRACE("tick " + std::to_string(tick));
      h.tick();
      EXPECT_FALSE(h.http_state().healthy->load());
      for (const Sign& sign : kSigns) {
        const bool fails =
            std::find(row.failing.begin(), row.failing.end(), sign.collector) != row.failing.end();
        EXPECT_EQ(errors(sign.collector), fails ? std::optional<double>(tick) : std::nullopt)
            << sign.collector;
        const bool hidden =
            std::find(row.hidden.begin(), row.hidden.end(), sign.collector) != row.hidden.end();
        if (!hidden) {
          EXPECT_TRUE(shows_work(metrics, sign)) << sign.collector << " did not show its work";
        }
      }
      for (std::size_t i = 0; i < row.failing.size(); ++i) {
        auto error = last_error_of(status, row.failing[i]);
        ASSERT_TRUE(error.has_value()) << row.failing[i];
        EXPECT_EQ(error->message, tick == 1 && i == 0 ? korven_test::no_answer_error(named)
                                                      : korven_test::held_error(named))
            << row.failing[i];
      }
      EXPECT_EQ(reads->unfinished(), 1u);
    }

    // Once the file has returned and answers again, its collectors are well again, those that
    // look for their files at the start included.
    stuck.release();
    ASSERT_TRUE(korven_test::all_returned(*reads));
    std::ifstream original(fs::path(KORVEN_FIXTURES_DIR) / "agent/tick1" / row.fifo);
    h.host().write(row.fifo, std::string(std::istreambuf_iterator<char>(original), {}));
    h.tick();
    EXPECT_TRUE(h.http_state().healthy->load());
    for (const std::string& collector : row.failing) EXPECT_EQ(errors(collector), 3.0) << collector;
    for (const Sign& sign : kSigns) EXPECT_TRUE(shows_work(metrics, sign)) << sign.collector;
  }
}

// Every read the host collectors make stuck at once, each in a file of its own: the CPU figures,
// the NUMA nodes, memory, disks, interfaces and the power collector's three (energy counters,
// node power, temperatures). Each file keeps one worker, and a collection after that is still
// refused its own file by name, not for want of a worker.
TEST(HostFiles, AllStuckAtOnceEachCollectorIsStillToldItsOwnFile) {
  struct Stuck {
    const char* fifo;
    const char* read_as;    // as in StuckHostRow
    const char* collector;  // whose error names it; null: a later part of the power collector
  };
  const Stuck files[] = {
      {"proc/loadavg", nullptr, "cpu"},
      {"sys/devices/system/node/node0/meminfo", nullptr, "numa"},
      {"proc/meminfo", nullptr, "memory"},
      {"proc/mounts", nullptr, "disk"},
      {"proc/net/dev", nullptr, "network"},
      {"sys/devices/virtual/powercap/intel-rapl/intel-rapl:0/energy_uj",
       "sys/class/powercap/intel-rapl:0/energy_uj", "power"},
      {"sys/devices/LNXSYSTM:00/LNXSYBUS:00/ACPI000D:00/hwmon/hwmon1/power1_input", nullptr,
       nullptr},
      {"sys/devices/platform/coretemp.0/hwmon/hwmon0/temp1_input", nullptr, nullptr},
  };
  auto reads = std::make_shared<HostReads>();
  korven_test::AgentHarness h = every_host_collector(reads);
  h.serve();
  // Declared after the harness, so released before it stops its threads.
  std::vector<std::unique_ptr<korven_test::StuckFile>> stuck;
  for (const Stuck& file : files)
    stuck.push_back(std::make_unique<korven_test::StuckFile>(h.host().root() / file.fifo));

  h.tick();  // each read waits out its deadline and keeps its worker
  EXPECT_EQ(reads->unfinished(), std::size(files));
  h.tick();
  EXPECT_EQ(reads->unfinished(), std::size(files));
  for (const Stuck& file : files) {
    if (file.collector == nullptr) continue;
    const std::string named =
        (h.host().root() / (file.read_as ? file.read_as : file.fifo)).string();
    auto error = last_error_of(h.http_state().status, file.collector);
    ASSERT_TRUE(error.has_value()) << file.collector;
    EXPECT_EQ(error->message, korven_test::held_error(named)) << file.collector;
  }
  for (auto& file : stuck) file->release();
  EXPECT_TRUE(korven_test::all_returned(*reads));
}

// Sixteen stuck sensors on one chip, with each collector on reads of its own as the agent builds
// them: the sensors that answer are still read and written, and no other collector fails.
TEST(HostFiles, StuckSensorsCostOnlyTheirOwnReadings) {
  korven_test::AgentHarness h(
      [](config::AgentConfig& c) {
        c.enable_cpu = c.enable_memory = c.enable_disk = c.enable_network = true;
        c.enable_power = true;
      },
      {"agent/tick1"});
  constexpr int kStuck = 16;
  const std::string chip = "sys/class/hwmon/hwmon7/";
  h.host().write(chip + "name", "nct6775\n");
  for (int n = 1; n <= kStuck + 1; ++n)
    h.host().write(chip + "temp" + std::to_string(n) + "_input", "40000\n");
  h.serve();
  h.tick();  // the sensors are found at the first collection
  // Declared after the harness, so released before it stops its threads.
  std::vector<std::unique_ptr<korven_test::StuckFile>> stuck;
  for (int n = 1; n <= kStuck; ++n)
    stuck.push_back(std::make_unique<korven_test::StuckFile>(
        h.host().root() / (chip + "temp" + std::to_string(n) + "_input")));

  const metrics::MetricsRegistry& metrics = h.http_state().metrics;
  auto answering = [&] {
    std::vector<double> values;
    for (const auto& family : metrics.gather())
      if (family.name == "korven_cpu_temperature_celsius")
        for (const auto& sample : family.samples) values.push_back(sample.value);
    return values;
  };
  for (int tick = 2; tick <= 3; ++tick) {
    SCOPED_TRACE("tick " + std::to_string(tick));
    const std::string celsius = std::to_string(40 + tick);
    h.host().write(chip + "temp" + std::to_string(kStuck + 1) + "_input", celsius + "000\n");
    h.tick();
    const auto values = answering();
    EXPECT_NE(std::find(values.begin(), values.end(), 40.0 + tick), values.end())
        << "the sensor that answers was not read";
    for (const char* collector : {"cpu", "numa", "memory", "disk", "network"})
      EXPECT_EQ(korven_test::gathered_value(metrics, "korven_agent_errors_total",
                                            {{"collector", collector}}),
                std::nullopt)
          << collector;
    EXPECT_EQ(
        korven_test::gathered_value(metrics, "korven_agent_errors_total", {{"collector", "power"}}),
        std::optional<double>(tick - 1));
  }
  for (auto& file : stuck) file->release();
}

}  // namespace
}  // namespace agent_core::sys
