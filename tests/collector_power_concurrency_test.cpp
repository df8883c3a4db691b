// The power collector's outside calls that do not return: an ipmitool run whose child cannot be
// reaped (stuck in the kernel) costs the collection its deadline once, holds no thread of the
// pool for blocking work, and no other run starts while it is out; a host file that does not
// answer costs only the zone, chip or input it belongs to.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>

#include "collectors/power.hpp"
#include "metrics/registry.hpp"
#include "runtime/blocking.hpp"
#include "runtime/host_reads.hpp"
#include "status/state.hpp"
#include "support/collect_once.hpp"
#include "support/fixture_tree.hpp"
#include "support/scratch_host.hpp"
#include "support/stuck_file.hpp"

namespace agent_core::collectors {
namespace {

using namespace std::chrono_literals;

// Runs that do not return until let go, as one whose child cannot be reaped; let go, each answers
// a power line. Shared, so a run that outlives the test's collector still has it.
class HeldRunner final : public sys::CommandRunner {
 public:
  sys::CommandOutcome run(const std::vector<std::string>&, std::chrono::milliseconds) override {
    std::unique_lock lock(mutex_);
    ++started_;
    changed_.wait(lock, [&] { return !held_; });
    ++returned_;
    changed_.notify_all();
    sys::CommandOutcome outcome;
    outcome.started = true;
    outcome.exit_status = 0;
    outcome.stdout_text = "PSU | 300W\n";
    return outcome;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // Waits (generously) until every run started has returned.
  bool all_returned() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return returned_ == started_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = true;
  int started_ = 0;
  int returned_ = 0;
};

TEST(PowerCollector, AnIpmitoolRunThatIsNotReapedFallsBackToHwmonAndStartsNoOther) {
  korven_test::ScratchHost host;
  host.tree.copy_from(std::string(KORVEN_FIXTURES_DIR) + "/power");
  metrics::MetricsRegistry& registry = host.registry;
  auto runner = std::make_shared<HeldRunner>();
  // One thread, so a run held on it would show.
  runtime::BlockingPool pool(1);
  CollectorEnv env = host.host_env();
  env.commands = runner;
  env.blocking = &pool;
  auto collector = std::make_unique<PowerCollector>(host.status, env, std::nullopt);
  // Let go before the pool is joined, however the test ends.
  struct Release {
    std::shared_ptr<HeldRunner> runner;
    ~Release() { runner->release(); }
  } release{runner};

  // The first run fails at its deadline, the later ones at once while it is out: each tick
  // takes the hwmon input (power2_input, 235.5 W), and the one run is the only one started.
  for (int tick = 0; tick < 3; ++tick) {
    auto collected = std::async(std::launch::async,
                                [&] { return korven_test::collect_once(*collector, registry); });
    const bool ended = collected.wait_for(60s) == std::future_status::ready;
    if (!ended) runner->release();  // lets the collection end so the test can report
    ASSERT_TRUE(ended) << "the collection waited for the run, tick " << tick;
    ASSERT_TRUE(collected.get().ok());
    EXPECT_EQ(korven_test::gathered_value(registry, "korven_node_power_watts"), 235.5) << tick;
    EXPECT_EQ(runner->started(), 1) << tick;
  }
  auto ran = std::make_shared<std::promise<void>>();
  boost::asio::post(pool.executor(), [ran] { ran->set_value(); });
  EXPECT_EQ(ran->get_future().wait_for(10s), std::future_status::ready);

  // Reaped at last: a tick once its worker has let the run go (a moment after the run returns)
  // runs it again and takes its figure.
  runner->release();
  ASSERT_TRUE(runner->all_returned());
  const auto until = std::chrono::steady_clock::now() + 30s;
  do {
    ASSERT_TRUE(korven_test::collect_once(*collector, registry).ok());
  } while (korven_test::gathered_value(registry, "korven_node_power_watts") != 300.0 &&
           std::chrono::steady_clock::now() < until);
  EXPECT_EQ(korven_test::gathered_value(registry, "korven_node_power_watts"), 300.0);
  EXPECT_EQ(runner->started(), 2);
}

// What one power collector shows: its zones and its temperature series (each sorted), the
// sensors of the status in their order, and the node's power (0 as long as none was read).
struct PowerShown {
  std::vector<std::string> packages;
  std::vector<std::string> series;
  std::vector<std::string> sensors;
  double node_watts = 0;
  bool operator==(const PowerShown&) const = default;
};

std::ostream& operator<<(std::ostream& out, const PowerShown& shown) {
  auto list = [&](const char* name, const std::vector<std::string>& items) {
    out << name << ":";
    for (const auto& item : items) out << " [" << item << "]";
    out << "; ";
  };
  list("packages", shown.packages);
  list("series", shown.series);
  list("sensors", shown.sensors);
  out << "node: " << shown.node_watts;
  return out;
}

struct StuckPowerRig : korven_test::ScratchHost {
  std::shared_ptr<runtime::HostReads> reads = std::make_shared<runtime::HostReads>();
  std::unique_ptr<PowerCollector> collector;

  explicit StuckPowerRig(const std::string& fixture) {
    tree.copy_from(std::string(KORVEN_FIXTURES_DIR) + "/" + fixture);
    CollectorEnv env = host_env();
    env.host_reads = reads;  // no command runner: node power comes from the hwmon inputs
    collector = std::make_unique<PowerCollector>(status, env, std::nullopt);
  }
  // The error of one collection, a second after the last; empty when it succeeded.
  std::string collect() {
    clock->advance_ms(1000);
    auto outcome = korven_test::collect_once(*collector, registry);
    return outcome.ok() ? std::string() : outcome.error().render();
  }
  PowerShown shown() const {
    PowerShown shown;
    shown.packages = korven_test::first_label_values(registry, "korven_cpu_package_power_watts");
    shown.series = korven_test::first_label_values(registry, "korven_cpu_temperature_celsius");
    std::sort(shown.packages.begin(), shown.packages.end());
    std::sort(shown.series.begin(), shown.series.end());
    for (const auto& t : status.snapshot().cpu_temperatures) shown.sensors.push_back(t.sensor);
    shown.node_watts = korven_test::gathered_value(registry, "korven_node_power_watts").value();
    return shown;
  }
};

// Each file the collector finds its zones, chips and inputs by, and each it reads the node
// power from, stuck in turn: while it is stuck every collection fails naming it, and everything
// else is found and read; once it answers, what it hid joins in its place under the labels it
// has without any file stuck, and nothing of the time before stays. A listing that has not
// returned (its key held by an earlier read of it) costs only its own directory's entries.
TEST(PowerCollector, AStuckFileCostsOnlyTheZoneChipOrInputItBelongsTo) {
  struct Row {
    const char* fixture;
    const char* stuck;    // below the host root; a directory: a listing that has not returned
    const char* read_as;  // the path the collector reads it by
    bool listing;
    PowerShown while_stuck;
  };
  const std::vector<std::string> zones = {"core", "intel-rapl:1", "package-0", "uncore"};
  const std::vector<std::string> acpitz = {"acpitz temp1", "acpitz temp2"};
  const std::vector<std::string> all_sensors = {"coretemp Package id 0", "coretemp Core 0",
                                                "coretemp Core 8", "acpitz temp1", "acpitz temp2"};
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::string coretemp = "sys/devices/platform/coretemp.0/hwmon/hwmon2/";
  const std::string rapl = "sys/devices/virtual/powercap/intel-rapl/intel-rapl:0/";
  const std::vector<std::string> shared_known = {"nvme nvme1 Composite", "coretemp Package id 0",
                                                 "coretemp Core 0", "nvme nvme0 Composite"};
  const Row rows[] = {
      {"power",
       "sys/devices/platform/coretemp.0/hwmon/hwmon2/name",
       "sys/class/hwmon/hwmon2/name",
       false,
       {zones, sorted(acpitz), acpitz, 235.5}},
      {"power",
       "sys/devices/platform/coretemp.0/hwmon/hwmon2/temp10_label",
       "sys/class/hwmon/hwmon2/temp10_label",
       false,
       {zones, sorted(acpitz), acpitz, 235.5}},
      {"power",
       "sys/devices/virtual/powercap/intel-rapl/intel-rapl:0/name",
       "sys/class/powercap/intel-rapl:0/name",
       false,
       {{"core", "intel-rapl:1", "uncore"}, sorted(all_sensors), all_sensors, 235.5}},
      // The first hwmon input gives no number: the second one's is the node's power.
      {"power",
       "sys/devices/LNXSYSTM:00/ACPI0000:00/hwmon/hwmon3/power1_input",
       "sys/class/hwmon/hwmon3/power1_input",
       false,
       {zones, sorted(all_sensors), all_sensors, 235.5}},
      {"power", "sys/class/hwmon", "sys/class/hwmon", true, {zones, {}, {}, 0}},
      {"power",
       "sys/class/powercap",
       "sys/class/powercap",
       true,
       {{}, sorted(all_sensors), all_sensors, 235.5}},
      // Alone of its name while the other socket's chip is stuck, a chip is named without its
      // device; once both are there, each is told apart by its device.
      {"power_shared_chips",
       "sys/devices/platform/coretemp.1/hwmon/hwmon2/name",
       "sys/class/hwmon/hwmon2/name",
       false,
       {{}, sorted(shared_known), shared_known, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stuck);
    // What the collector shows without any file stuck.
    StuckPowerRig reference(row.fixture);
    ASSERT_EQ(reference.collect(), "");
    ASSERT_EQ(reference.collect(), "");
    const PowerShown expected = reference.shown();

    StuckPowerRig rig(row.fixture);
    const std::filesystem::path stuck_path = rig.tree.root() / row.stuck;
    const std::string named = rig.tree.path(row.read_as);
    const std::filesystem::path aside = rig.tree.root() / "aside";
    if (row.listing) std::filesystem::rename(stuck_path, aside);
    auto stuck = std::make_unique<korven_test::StuckFile>(stuck_path);
    if (row.listing) {
      // A read of its name that keeps its worker, then the directory back in its place.
      auto held =
          rig.reads->run_now([named](sys::FileReader& files) { return files.read_file(named); });
      ASSERT_FALSE(held.ok());
      stuck->move_to(rig.tree.root() / "held");
      std::filesystem::rename(aside, stuck_path);
    }
    EXPECT_EQ(rig.collect(),
              row.listing ? korven_test::held_error(named) : korven_test::no_answer_error(named));
    EXPECT_EQ(rig.collect(), korven_test::held_error(named));
    EXPECT_EQ(rig.shown(), row.while_stuck);
    EXPECT_EQ(rig.reads->unfinished(), 1u);

    stuck->release();
    ASSERT_TRUE(korven_test::all_returned(*rig.reads));
    if (!row.listing) {
      std::ifstream original(std::filesystem::path(KORVEN_FIXTURES_DIR) / row.fixture / row.stuck);
      rig.tree.write(row.stuck, std::string(std::istreambuf_iterator<char>(original), {}));
    }
    EXPECT_EQ(rig.collect(), "");
    EXPECT_EQ(rig.collect(), "");  // a zone found late shows its power from its second reading
    EXPECT_EQ(rig.shown(), expected);
  }
}

}  // namespace
}  // namespace agent_core::collectors
