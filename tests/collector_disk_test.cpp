#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "collectors/disk.hpp"
#include "metrics.hpp"
#include "runtime/blocking.hpp"
#include "state.hpp"
#include "support/collect_once.hpp"
#include "support/fixture_tree.hpp"

namespace agent_core::collectors {
namespace {

using korven_test::collect_once;
using korven_test::first_label_values;
using korven_test::gathered_series;
using korven_test::gathered_value;

const std::string kFixtures = std::string(KORVEN_FIXTURES_DIR) + "/disk";

// Space answers by mount point; a mount not in the table does not answer. Records every ask.
struct FakeSpace {
  std::map<std::string, sys::SpaceInfo> answers;
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  sys::SpaceProbe probe() const {
    return [answers = answers,
            asked = asked](const std::string& point) -> std::optional<sys::SpaceInfo> {
      asked->push_back(point);
      auto it = answers.find(point);
      if (it == answers.end()) return std::nullopt;
      return it->second;
    };
  }
};

struct DiskRig {
  korven_test::FixtureTree tree;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  MetricsRegistry registry = MetricsRegistry::create().value();
  StatusState status = StatusState::create(std::make_shared<std::atomic<bool>>(true));

  CollectorEnv env() {
    CollectorEnv e;
    e.paths = sys::HostPaths{tree.path("proc"), tree.path("sys")};
    e.clock = clock;
    return e;
  }
  void load(const std::string& reading) { tree.copy_from(kFixtures + "/" + reading); }
  std::optional<double> device(std::string_view family, const std::string& name) {
    return gathered_value(registry, family, {{"device", name}});
  }
};

TEST(DiskCollector, SpaceOfLocalDisksAndTheRootSummary) {
  DiskRig rig;
  rig.load("reading1");
  FakeSpace space;
  space.answers = {{"/", {1000, 400}}, {"/home", {100, 200}}};
  DiskCollector collector(rig.status, rig.env(), space.probe());
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());

  // Pseudo and network file systems are never asked; a mount that does not answer is skipped.
  EXPECT_EQ(*space.asked, (std::vector<std::string>{"/", "/home", "/data set"}));
  EXPECT_EQ(first_label_values(rig.registry, "korven_disk_total_bytes"),
            (std::vector<std::string>{"/", "/home"}));
  EXPECT_EQ(gathered_value(rig.registry, "korven_disk_total_bytes", {{"mount", "/"}}), 1000.0);
  EXPECT_EQ(gathered_value(rig.registry, "korven_disk_used_bytes", {{"mount", "/"}}), 600.0);
  EXPECT_EQ(gathered_value(rig.registry, "korven_disk_free_bytes", {{"mount", "/"}}), 400.0);
  // More available than total: used is 0, not a wrapped number.
  EXPECT_EQ(gathered_value(rig.registry, "korven_disk_used_bytes", {{"mount", "/home"}}), 0.0);

  auto snap = rig.status.snapshot();
  EXPECT_EQ(snap.disk_root_total_bytes, 1000u);
  EXPECT_EQ(snap.disk_root_used_bytes, 600u);
  EXPECT_EQ(snap.disk_root_io_time_ms, std::nullopt);  // first reading: no interval yet
}

TEST(DiskCollector, NoRootMountLeavesTheRootValuesAbsent) {
  DiskRig rig;
  rig.load("reading1");
  rig.tree.write("proc/mounts", "/dev/sdb1 /home xfs rw 0 0\n");
  FakeSpace space;
  space.answers = {{"/home", {100, 50}}};
  DiskCollector collector(rig.status, rig.env(), space.probe());
  rig.clock->advance_ms(5000);
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  rig.clock->advance_ms(5000);
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  auto snap = rig.status.snapshot();
  EXPECT_EQ(snap.disk_root_total_bytes, std::nullopt);
  EXPECT_EQ(snap.disk_root_used_bytes, std::nullopt);
  EXPECT_EQ(snap.disk_root_io_time_ms, 0u);  // the interval exists, with no I/O in it
}

TEST(DiskCollector, FirstReadingAgainstZerosThenIntervalThresholds) {
  DiskRig rig;
  rig.load("reading1");
  DiskCollector collector(rig.status, rig.env(), FakeSpace{}.probe());
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());

  // First reading: every counter jumps to the totals since boot, busy flags stay 0, and the
  // latency is the average since boot (sdb: 1200 ms over 20 operations).
  EXPECT_EQ(rig.device("korven_disk_read_ops_total", "sda"), 1000.0);
  EXPECT_EQ(rig.device("korven_disk_read_bytes_total", "sda"), 8000.0 * 512);
  EXPECT_EQ(rig.device("korven_disk_written_bytes_total", "sda"), 4000.0 * 512);
  EXPECT_EQ(rig.device("korven_disk_io_time_ms_total", "sda"), 3000.0);
  EXPECT_EQ(rig.device("korven_disk_io_avg_latency_ms", "sda"), 2.0);
  EXPECT_EQ(rig.device("korven_disk_io_avg_latency_ms", "sdb"), 60.0);
  EXPECT_EQ(rig.device("korven_disk_degradation_latency", "sdb"), 1.0);
  EXPECT_EQ(rig.device("korven_disk_degradation_busy", "sdc"), 0.0);
  // An idle device has its series, at 0; a 13-field line is no device; 20 fields are read.
  EXPECT_EQ(rig.device("korven_disk_read_ops_total", "loop0"), 0.0);
  EXPECT_EQ(rig.device("korven_disk_read_ops_total", "sdz"), std::nullopt);
  EXPECT_EQ(rig.device("korven_disk_read_ops_total", "nvme0n1"), 0.0);
  EXPECT_TRUE(rig.status.disk_degraded().load());

  // Second reading, 5 s later.
  rig.clock->advance_ms(5000);
  rig.load("reading2");
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  struct Row {
    const char* device;
    double latency;
    double latency_flag;
    double busy;
  };
  const Row rows[] = {
      {"sda", 20.0, 0.0, 0.0},       // 4000 ms over 200 ops; util exactly 0.8 is not busy
      {"sdb", 51.0, 1.0, 1.0},       // 10200 ms over 200 ops; util capped at 1.0
      {"vda", 50.0, 0.0, 0.0},       // exactly 50 ms per op is not slow
      {"nvme0n1", 4.001, 0.0, 1.0},  // 4001 ms in 5 s is busy
      {"sdc", 0.0, 0.0, 0.0},        // counters went backwards: no operations
      {"loop0", 0.0, 0.0, 0.0},      // no operations: latency 0
  };
  for (const auto& row : rows) {
    EXPECT_EQ(rig.device("korven_disk_io_avg_latency_ms", row.device), row.latency) << row.device;
    EXPECT_EQ(rig.device("korven_disk_degradation_latency", row.device), row.latency_flag)
        << row.device;
    EXPECT_EQ(rig.device("korven_disk_degradation_busy", row.device), row.busy) << row.device;
  }
  EXPECT_EQ(rig.device("korven_disk_read_ops_total", "sda"), 1100.0);
  EXPECT_EQ(rig.device("korven_disk_write_ops_total", "sda"), 600.0);
  EXPECT_EQ(rig.device("korven_disk_read_bytes_total", "sda"), 8800.0 * 512);
  EXPECT_EQ(rig.device("korven_disk_read_ops_total", "sdc"), 500.0);
  // The first root-like device in the walk gives the interval's I/O time.
  EXPECT_EQ(rig.status.snapshot().disk_root_io_time_ms, 4000u);
  EXPECT_TRUE(rig.status.disk_degraded().load());

  // Third reading: sdb has gone, sdc counts on from its lower reference.
  rig.clock->advance_ms(5000);
  rig.tree.copy_from(kFixtures + "/reading3");
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  EXPECT_EQ(rig.device("korven_disk_read_ops_total", "sdc"), 550.0);
  EXPECT_EQ(rig.device("korven_disk_degradation_busy", "nvme0n1"), 0.0);
  // The vanished device keeps its series and its raised flags keep the node degraded.
  EXPECT_EQ(rig.device("korven_disk_degradation_latency", "sdb"), 1.0);
  EXPECT_TRUE(rig.status.disk_degraded().load());

  // The file cannot be read: counters stay, the interval's root I/O is absent, the verdict
  // of the kept flags is repeated.
  rig.clock->advance_ms(5000);
  rig.tree.remove("proc/diskstats");
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  EXPECT_EQ(rig.device("korven_disk_read_ops_total", "sdc"), 550.0);
  EXPECT_EQ(rig.status.snapshot().disk_root_io_time_ms, std::nullopt);
  EXPECT_TRUE(rig.status.disk_degraded().load());
}

TEST(DiskCollector, FlagsClearWhenNoDeviceIsBusyOrSlow) {
  DiskRig rig;
  rig.tree.write("proc/mounts", "");
  rig.tree.write("proc/diskstats", "8 0 sda 10 0 0 0 10 0 0 0 0 2000 0\n");
  DiskCollector collector(rig.status, rig.env(), FakeSpace{}.probe());
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  EXPECT_TRUE(rig.status.disk_degraded().load());  // 100 ms per operation since boot
  rig.clock->advance_ms(5000);
  rig.tree.write("proc/diskstats", "8 0 sda 20 0 0 0 20 0 0 0 0 2100 0\n");
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  EXPECT_EQ(rig.device("korven_disk_io_avg_latency_ms", "sda"), 5.0);
  EXPECT_FALSE(rig.status.disk_degraded().load());
}

// A probe that hangs on every mount under "/stuck" until released, as a dying disk would.
// Shared, so a probe thread that outlives the test's collector still has it.
struct StuckSpace {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  int stuck_calls = 0;

  static sys::SpaceProbe probe(std::shared_ptr<StuckSpace> self) {
    return [self](const std::string& point) -> std::optional<sys::SpaceInfo> {
      if (point.rfind("/stuck", 0) == 0) {
        std::unique_lock lock(self->mutex);
        ++self->stuck_calls;
        self->released_cv.wait(lock, [&] { return self->released; });
        return sys::SpaceInfo{50, 10};
      }
      return sys::SpaceInfo{100, 40};
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    released_cv.notify_all();
  }
  int calls() {
    std::lock_guard lock(mutex);
    return stuck_calls;
  }
};

// Mounts whose space probe hangs under "/stuck", a pool for blocking work, and a collector.
// The probes are released when the rig goes, before the pool is joined, however the test ends.
struct StuckRig : DiskRig {
  std::shared_ptr<StuckSpace> space = std::make_shared<StuckSpace>();
  std::unique_ptr<runtime::BlockingPool> pool;
  std::unique_ptr<DiskCollector> collector;

  StuckRig(const std::string& mounts, std::size_t pool_threads)
      : pool(std::make_unique<runtime::BlockingPool>(pool_threads)) {
    tree.write("proc/mounts", mounts);
    tree.write("proc/diskstats", "");
    CollectorEnv e = env();
    e.blocking = pool.get();
    collector = std::make_unique<DiskCollector>(status, e, StuckSpace::probe(space));
  }
  ~StuckRig() {
    space->release();
    collector.reset();
  }
  Result<void> collect() { return collect_once(*collector, registry); }
  std::optional<double> total(const std::string& mount) {
    return gathered_value(registry, "korven_disk_total_bytes", {{"mount", mount}});
  }
};

TEST(DiskCollector, AMountThatDoesNotAnswerIsSkippedForTheTick) {
  StuckRig rig("/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /stuck ext4 rw 0 0\n", 2);

  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.collect().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
  EXPECT_EQ(rig.total("/"), 100.0);
  EXPECT_EQ(rig.total("/stuck"), std::nullopt);

  // Still hanging: not asked a second time, the other mount still reported.
  ASSERT_TRUE(rig.collect().ok());
  EXPECT_EQ(rig.space->calls(), 1);
  EXPECT_EQ(rig.total("/stuck"), std::nullopt);

  rig.space->release();
  // Once the old probe has returned the mount is asked again and reported.
  for (int attempt = 0; attempt < 200; ++attempt) {
    ASSERT_TRUE(rig.collect().ok());
    if (rig.total("/stuck")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(rig.total("/stuck"), 50.0);
  EXPECT_EQ(rig.space->calls(), 2);
}

TEST(DiskCollector, StuckProbesAreCappedAndNeverHoldThePoolForBlockingWork) {
  // One healthy mount, then more hung ones than the cap; as many pool threads as production.
  std::string mounts = "/dev/sda1 / ext4 rw 0 0\n";
  for (int i = 0; i < 10; ++i)
    mounts += "/dev/sd" + std::string(1, char('b' + i)) + "1 /stuck" + std::to_string(i) +
              " ext4 rw 0 0\n";
  StuckRig rig(mounts, 8);
  const int cap = static_cast<int>(DiskCollector::kMaxRunningProbes);

  ASSERT_TRUE(rig.collect().ok());
  EXPECT_EQ(rig.total("/"), 100.0);
  // A slow machine may start the probe threads late: wait for the cap to fill, then check that
  // no probe went past it.
  for (int attempt = 0; attempt < 500 && rig.space->calls() < cap; ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(rig.space->calls(), cap);

  // Another job for the pool still runs while the probes hang.
  auto ran = std::make_shared<std::promise<void>>();
  boost::asio::post(rig.pool->executor(), [ran] { ran->set_value(); });
  EXPECT_EQ(ran->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // While the cap is held the next tick starts no probe at all, not even the healthy one.
  rig.registry = MetricsRegistry::create().value();
  ASSERT_TRUE(rig.collect().ok());
  EXPECT_EQ(rig.space->calls(), cap);
  EXPECT_EQ(rig.total("/"), std::nullopt);

  // Once the hung probes return, every mount is probed again.
  rig.space->release();
  for (int attempt = 0; attempt < 200; ++attempt) {
    rig.registry = MetricsRegistry::create().value();
    ASSERT_TRUE(rig.collect().ok());
    if (gathered_series(rig.registry, "korven_disk_total_bytes").size() == 11) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(gathered_series(rig.registry, "korven_disk_total_bytes").size(), 11u);
}

TEST(DiskCollector, ShutdownDoesNotWaitForAProbeStuckInTheKernel) {
  StuckRig rig("/dev/sdb1 /stuck ext4 rw 0 0\n", 2);
  ASSERT_TRUE(rig.collect().ok());
  ASSERT_EQ(rig.space->calls(), 1);

  // The agent's end: its collectors go, then the pool for blocking work is joined.
  auto shutdown = std::async(std::launch::async, [&] {
    rig.collector.reset();
    rig.pool->join();
  });
  const bool ended = shutdown.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) rig.space->release();  // lets the shutdown finish so the test can report
  EXPECT_TRUE(ended) << "shutdown waited for the hung probe";
}

}  // namespace
}  // namespace agent_core::collectors
