#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "collectors/disk.hpp"
#include "metrics/registry.hpp"
#include "runtime/blocking.hpp"
#include "status/state.hpp"
#include "support/collect_once.hpp"
#include "support/disk_rig.hpp"

// The disk collector's probes: mounts that do not answer, however many, and the hand-over of
// their results when the run time goes away under them.

namespace agent_core::collectors {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using korven_test::collect_once;
using korven_test::DiskRig;
using korven_test::gathered_series;
using korven_test::gathered_value;

// Probes of the mounts it holds hang until they are let go, as a dying disk or a file system
// daemon that stopped answering would. Every mount answers 1000 bytes in all, one byte less free
// at each of its probes, so a series shows whether its mount was probed. Shared, so a probe
// thread that outlives the test's collector still has it.
struct StuckSpace {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> held;
  std::map<std::string, int> calls;   // probes started, by mount
  std::map<std::string, int> inside;  // probes that have not returned, by mount

  static sys::SpaceProbe probe(std::shared_ptr<StuckSpace> self) {
    return [self](const std::string& point) -> std::optional<sys::SpaceInfo> {
      std::unique_lock lock(self->mutex);
      const int call = ++self->calls[point];
      ++self->inside[point];
      self->changed.wait(lock, [&] { return !self->held.contains(point); });
      --self->inside[point];
      self->changed.notify_all();
      return sys::SpaceInfo{1000, static_cast<uint64_t>(1000 - call)};
    };
  }
  void hold(const std::string& point) {
    std::lock_guard lock(mutex);
    held.insert(point);
  }
  void release() {
    std::lock_guard lock(mutex);
    held.clear();
    changed.notify_all();
  }
  int calls_of(const std::string& point) {
    std::lock_guard lock(mutex);
    return calls[point];
  }
  int inside_of(const std::string& point) {
    std::lock_guard lock(mutex);
    return inside[point];
  }
  // Waits (generously) until no probe is inside any more.
  bool all_returned(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] {
      return std::all_of(inside.begin(), inside.end(), [](const auto& e) { return e.second == 0; });
    });
  }
};

// Mounts whose space probe may hang, a pool for blocking work, and a collector. The probes are
// released when the rig goes, before the pool is joined, however the test ends.
struct StuckRig : DiskRig {
  std::shared_ptr<StuckSpace> space = std::make_shared<StuckSpace>();
  std::unique_ptr<runtime::BlockingPool> pool;
  std::unique_ptr<DiskCollector> collector;

  StuckRig(const std::string& mounts, std::size_t pool_threads)
      : pool(std::make_unique<runtime::BlockingPool>(pool_threads)) {
    tree.write("proc/mounts", mounts);
    tree.write("proc/diskstats", "");
    CollectorEnv e = host_env();
    e.blocking = pool.get();
    collector = std::make_unique<DiskCollector>(status, e, StuckSpace::probe(space));
  }
  ~StuckRig() {
    space->release();
    collector.reset();
  }
  Result<void> collect() { return collect_once(*collector, registry); }
  // Lets the held probes go, then collects at the first tick that finds none of them out any
  // more: a probe's worker lets its mount go a moment after the probe returns.
  Result<void> release_and_collect() {
    space->release();
    if (!space->all_returned(30s)) return Error("a probe did not return");
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      Result<void> outcome = collect();
      if (outcome.ok() || outcome.error().render().find("has not returned") == std::string::npos ||
          std::chrono::steady_clock::now() >= until)
        return outcome;
      std::this_thread::sleep_for(1ms);
    }
  }
  std::optional<double> space_of(std::string_view family, const std::string& mount) {
    return gathered_value(registry, family, {{"mount", mount}});
  }
  std::optional<double> free(const std::string& mount) {
    return space_of("korven_disk_free_bytes", mount);
  }
  // The status record's root figures, as /metrics would give them.
  std::pair<std::optional<double>, std::optional<double>> status_root() {
    auto snap = status.snapshot();
    auto as_double = [](std::optional<uint64_t> v) -> std::optional<double> {
      if (!v) return std::nullopt;
      return static_cast<double>(*v);
    };
    return {as_double(snap.disk_root_total_bytes), as_double(snap.disk_root_used_bytes)};
  }
};

TEST(DiskCollector, AMountWhoseProbeDoesNotAnswerHasNoSpaceSeriesUntilItAnswersAgain) {
  for (const std::string stuck : {"/", "/data"}) {
    SCOPED_TRACE(stuck);
    StuckRig rig(
        "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /data ext4 rw 0 0\n/dev/sdc1 /home xfs rw 0 0\n", 2);
    const std::vector<std::string> mounts{"/", "/data", "/home"};
    ASSERT_TRUE(rig.collect().ok());
    ASSERT_EQ(rig.free(stuck), 999.0);

    // Late at the first tick it hangs, then refused while its probe is out: the tick fails by
    // the mount's name, its series are gone, and everything else is written as ever.
    rig.space->hold(stuck);
    const std::string named = "probing the space of " + stuck + ": ";
    const std::string errors[] = {named + "no answer within 1000 ms",
                                  named + "an earlier probe of it has not returned"};
    int tick = 1;
    for (const std::string& error : errors) {
      ++tick;
      rig.tree.write("proc/diskstats",
                     "8 0 sda " + std::to_string(tick) + " 0 0 0 0 0 0 0 0 0 0\n");
      Result<void> outcome = rig.collect();
      ASSERT_FALSE(outcome.ok()) << tick;
      EXPECT_EQ(outcome.error().render(), error);
      for (const char* family :
           {"korven_disk_total_bytes", "korven_disk_used_bytes", "korven_disk_free_bytes"})
        EXPECT_EQ(rig.space_of(family, stuck), std::nullopt) << family;
      for (const std::string& other : mounts) {
        if (other == stuck) continue;
        EXPECT_EQ(rig.free(other), 1000.0 - tick) << other;
      }
      EXPECT_EQ(rig.device("korven_disk_read_ops_total", "sda"), tick);
      // The status record's root agrees with the root's series.
      EXPECT_EQ(rig.status_root(), std::pair(rig.space_of("korven_disk_total_bytes", "/"),
                                             rig.space_of("korven_disk_used_bytes", "/")));
      // One probe out for it, never a second.
      EXPECT_EQ(rig.space->calls_of(stuck), 2);
      EXPECT_EQ(rig.space->inside_of(stuck), 1);
    }

    // Once its probe has returned, the next tick probes it again and its series come back.
    ASSERT_TRUE(rig.release_and_collect().ok());
    EXPECT_EQ(rig.free(stuck), 997.0);
    using Root = std::pair<std::optional<double>, std::optional<double>>;
    EXPECT_EQ(rig.status_root(), Root(1000.0, 1000.0 - rig.free("/").value()));
  }
}

TEST(DiskCollector, HoweverManyMountsAreStuckTheRootIsProbedAtEveryTick) {
  // Twenty mounts that never answer, listed before the root; as many pool threads as
  // production.
  std::string mounts;
  std::vector<std::string> stuck;
  for (int i = 0; i < 20; ++i) {
    stuck.push_back("/stuck" + std::to_string(i));
    mounts += "/dev/vd" + std::string(1, char('a' + i)) + " " + stuck.back() + " ext4 rw 0 0\n";
  }
  mounts += "/dev/sda1 / ext4 rw 0 0\n";
  StuckRig rig(mounts, 8);
  for (const auto& point : stuck) rig.space->hold(point);

  const std::string errors[] = {
      "probing the space of /stuck0: no answer within 1000 ms (and 19 other mounts)",
      "probing the space of /stuck0: an earlier probe of it has not returned (and 19 other "
      "mounts)",
      "probing the space of /stuck0: an earlier probe of it has not returned (and 19 other "
      "mounts)",
  };
  int tick = 0;
  for (const std::string& error : errors) {
    ++tick;
    Result<void> outcome = rig.collect();
    ASSERT_FALSE(outcome.ok()) << tick;
    EXPECT_EQ(outcome.error().render(), error);
    EXPECT_EQ(rig.free("/"), 1000.0 - tick);
    EXPECT_EQ(gathered_series(rig.registry, "korven_disk_total_bytes").size(), 1u);
    EXPECT_EQ(rig.status.snapshot().disk_root_total_bytes, 1000u);
    // Each stuck mount holds the one probe it was given, and no other.
    for (const auto& point : stuck) {
      EXPECT_EQ(rig.space->calls_of(point), 1) << point;
      EXPECT_EQ(rig.space->inside_of(point), 1) << point;
    }
  }

  // Another job for the pool still runs while the probes hang.
  auto ran = std::make_shared<std::promise<void>>();
  boost::asio::post(rig.pool->executor(), [ran] { ran->set_value(); });
  EXPECT_EQ(ran->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // Once the hung probes return, every mount is probed again.
  ASSERT_TRUE(rig.release_and_collect().ok());
  EXPECT_EQ(gathered_series(rig.registry, "korven_disk_total_bytes").size(), 21u);
}

TEST(DiskCollector, ShutdownDoesNotWaitForAProbeStuckInTheKernel) {
  StuckRig rig("/dev/sdb1 /stuck ext4 rw 0 0\n", 2);
  rig.space->hold("/stuck");
  ASSERT_FALSE(rig.collect().ok());
  ASSERT_EQ(rig.space->calls_of("/stuck"), 1);

  // The agent's end: its collectors go, then the pool for blocking work is joined.
  auto shutdown = std::async(std::launch::async, [&] {
    rig.collector.reset();
    rig.pool->join();
  });
  const bool ended = shutdown.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) rig.space->release();  // lets the shutdown finish so the test can report
  EXPECT_TRUE(ended) << "shutdown waited for the hung probe";
}

// A service that runs a step while the io_context is destroyed. Services are shut down in the
// reverse order of their registration: registered after the timer services and before the
// collection's channel, this one runs once the channel's service has taken the channel's
// waiters and before the timer's service destroys the still waiting collection.
struct ShutdownStep : asio::execution_context::service {
  using key_type = ShutdownStep;
  static inline asio::execution_context::id id;
  explicit ShutdownStep(asio::execution_context& context) : service(context) {}
  std::function<void()> step;
  void shutdown() override {
    if (step) step();
  }
};

TEST(DiskCollector, AProbeReturningWhileTheRunTimeIsDestroyedLeavesTheChannelAlone) {
  DiskRig rig;
  rig.tree.write("proc/mounts", "/dev/sdb1 /stuck ext4 rw 0 0\n");
  rig.tree.write("proc/diskstats", "");
  auto space = std::make_shared<StuckSpace>();
  space->hold("/stuck");
  runtime::BlockingPool pool(1);
  CollectorEnv env = rig.host_env();
  env.blocking = &pool;
  DiskCollector collector(rig.status, env, StuckSpace::probe(space));

  auto io = std::make_unique<asio::io_context>();
  { asio::steady_timer register_timer_services(*io); }
  bool returned = false;
  asio::use_service<ShutdownStep>(*io).step = [&] {
    // The probe returns now. What its thread does next, up to handing the result over, takes
    // microseconds; the pause gives it ample time to do so inside this step.
    space->release();
    returned = space->all_returned(2s);
    std::this_thread::sleep_for(100ms);
  };
  std::atomic<bool> finished = false;
  asio::co_spawn(*io, collector.collect(rig.registry),
                 [&](std::exception_ptr, Result<void>) { finished = true; });
  std::thread runner([&] { io->run(); });
  for (int i = 0; i < 1000 && space->calls_of("/stuck") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  io->stop();
  runner.join();
  ASSERT_EQ(space->calls_of("/stuck"), 1);
  ASSERT_FALSE(finished) << "the collection stopped waiting before the run time went";

  io.reset();
  EXPECT_TRUE(returned) << "the probe did not return while the run time was destroyed";
}

}  // namespace
}  // namespace agent_core::collectors
