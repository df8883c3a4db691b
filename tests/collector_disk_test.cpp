#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "collectors/disk.hpp"
#include "metrics/registry.hpp"
#include "status/state.hpp"
#include "support/collect_once.hpp"
#include "support/disk_rig.hpp"

namespace agent_core::collectors {
namespace {

using korven_test::collect_once;
using korven_test::DiskRig;
using korven_test::first_label_values;
using korven_test::gathered_value;

// Space answers by mount point; a mount not in the table answers without figures. Records
// every ask, sorted, as the mounts are probed at once.
struct FakeSpace {
  std::map<std::string, sys::SpaceInfo> answers;
  struct Asked {
    std::mutex mutex;
    std::multiset<std::string> points;
  };
  std::shared_ptr<Asked> asked = std::make_shared<Asked>();
  sys::SpaceProbe probe() const {
    return [answers = answers,
            asked = asked](const std::string& point) -> std::optional<sys::SpaceInfo> {
      {
        std::lock_guard lock(asked->mutex);
        asked->points.insert(point);
      }
      auto it = answers.find(point);
      if (it == answers.end()) return std::nullopt;
      return it->second;
    };
  }
  std::vector<std::string> asked_points() const {
    std::lock_guard lock(asked->mutex);
    return {asked->points.begin(), asked->points.end()};
  }
};

TEST(DiskCollector, SpaceOfLocalDisksAndTheRootSummary) {
  DiskRig rig;
  rig.load("reading1");
  FakeSpace space;
  space.answers = {{"/", {1000, 400}}, {"/home", {100, 200}}};
  DiskCollector collector(rig.status, rig.host_env(), space.probe());
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());

  // Pseudo and network file systems are never asked; a mount without figures is skipped.
  EXPECT_EQ(space.asked_points(), (std::vector<std::string>{"/", "/data set", "/home"}));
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

TEST(DiskCollector, AMountGivingNoFiguresKeepsItsSeriesAndTheSummaryAgrees) {
  DiskRig rig;
  rig.tree.write("proc/diskstats", "");
  // A mount point that is not valid UTF-8 (an octal escape of the list), labelled with the
  // replacement character; listed twice, as a mount over another is, and asked once.
  rig.tree.write("proc/mounts",
                 "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /data\\377 ext4 rw 0 0\n"
                 "/dev/sdc1 /data\\377 ext4 rw 0 0\n");
  const std::string raw = "/data\xff";
  const std::string label = "/data\xef\xbf\xbd";
  auto answering = std::make_shared<std::atomic<bool>>(true);
  auto asked = std::make_shared<std::atomic<int>>(0);
  sys::SpaceProbe probe = [answering, asked,
                           raw](const std::string& point) -> std::optional<sys::SpaceInfo> {
    if (point == raw) ++*asked;
    if (!*answering) return std::nullopt;
    return point == "/" ? sys::SpaceInfo{1000, 400} : sys::SpaceInfo{100, 50};
  };
  DiskCollector collector(rig.status, rig.host_env(), probe);
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  EXPECT_EQ(asked->load(), 1);
  EXPECT_EQ(first_label_values(rig.registry, "korven_disk_total_bytes"),
            (std::vector<std::string>{"/", label}));

  // Neither gives figures now: both keep what they showed, and the summary shows what the
  // root's series show.
  *answering = false;
  rig.tree.write("proc/mounts", "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /data\\377 ext4 rw 0 0\n");
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  EXPECT_EQ(gathered_value(rig.registry, "korven_disk_free_bytes", {{"mount", label}}), 50.0);
  EXPECT_EQ(gathered_value(rig.registry, "korven_disk_used_bytes", {{"mount", "/"}}), 600.0);
  auto snap = rig.status.snapshot();
  EXPECT_EQ(snap.disk_root_total_bytes, 1000u);
  EXPECT_EQ(snap.disk_root_used_bytes, 600u);

  // Gone from the list: its series go with it.
  rig.tree.write("proc/mounts", "/dev/sda1 / ext4 rw 0 0\n");
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  EXPECT_EQ(first_label_values(rig.registry, "korven_disk_total_bytes"),
            (std::vector<std::string>{"/"}));
}

TEST(DiskCollector, NoRootMountLeavesTheRootValuesAbsent) {
  DiskRig rig;
  rig.load("reading1");
  rig.tree.write("proc/mounts", "/dev/sdb1 /home xfs rw 0 0\n");
  FakeSpace space;
  space.answers = {{"/home", {100, 50}}};
  DiskCollector collector(rig.status, rig.host_env(), space.probe());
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
  DiskCollector collector(rig.status, rig.host_env(), FakeSpace{}.probe());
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
  rig.tree.copy_from(korven_test::kDiskFixtures + "/reading3");
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  EXPECT_EQ(rig.device("korven_disk_read_ops_total", "sdc"), 550.0);
  EXPECT_EQ(rig.device("korven_disk_degradation_busy", "nvme0n1"), 0.0);
  // The vanished device took its series and its raised flags with it.
  EXPECT_EQ(rig.device("korven_disk_degradation_latency", "sdb"), std::nullopt);
  EXPECT_EQ(rig.device("korven_disk_read_ops_total", "sdb"), std::nullopt);
  EXPECT_FALSE(rig.status.disk_degraded().load());

  // The file cannot be read: counters stay, the interval's root I/O is absent, the verdict
  // of the kept flags is repeated.
  rig.clock->advance_ms(5000);
  rig.tree.remove("proc/diskstats");
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  EXPECT_EQ(rig.device("korven_disk_read_ops_total", "sdc"), 550.0);
  EXPECT_EQ(rig.status.snapshot().disk_root_io_time_ms, std::nullopt);
  EXPECT_FALSE(rig.status.disk_degraded().load());
}

TEST(DiskCollector, FlagsClearWhenNoDeviceIsBusyOrSlow) {
  DiskRig rig;
  rig.tree.write("proc/mounts", "");
  rig.tree.write("proc/diskstats", "8 0 sda 10 0 0 0 10 0 0 0 0 2000 0\n");
  DiskCollector collector(rig.status, rig.host_env(), FakeSpace{}.probe());
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  EXPECT_TRUE(rig.status.disk_degraded().load());  // 100 ms per operation since boot
  rig.clock->advance_ms(5000);
  rig.tree.write("proc/diskstats", "8 0 sda 20 0 0 0 20 0 0 0 0 2100 0\n");
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  EXPECT_EQ(rig.device("korven_disk_io_avg_latency_ms", "sda"), 5.0);
  EXPECT_FALSE(rig.status.disk_degraded().load());
}

}  // namespace
}  // namespace agent_core::collectors
