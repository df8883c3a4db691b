#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "collectors/disk.hpp"
#include "metrics/registry.hpp"
#include "runtime/blocking.hpp"
#include "status/state.hpp"
#include "support/collect_once.hpp"
#include "support/disk_rig.hpp"

// The disk collector's probe threads: probes that hang, their cap, and the hand-over of their
// results when the run time goes away under them.

namespace agent_core::collectors {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using korven_test::collect_once;
using korven_test::DiskRig;
using korven_test::gathered_series;
using korven_test::gathered_value;

// A probe that hangs on every mount under "/stuck" until released, as a dying disk would.
// Shared, so a probe thread that outlives the test's collector still has it.
struct StuckSpace {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  int stuck_calls = 0;
  int stuck_returns = 0;

  static sys::SpaceProbe probe(std::shared_ptr<StuckSpace> self) {
    return [self](const std::string& point) -> std::optional<sys::SpaceInfo> {
      if (point.rfind("/stuck", 0) == 0) {
        std::unique_lock lock(self->mutex);
        ++self->stuck_calls;
        self->released_cv.wait(lock, [&] { return self->released; });
        ++self->stuck_returns;
        self->released_cv.notify_all();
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
  // Releases the probes and waits (a little) for the first to return.
  bool release_and_wait_return(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    released = true;
    released_cv.notify_all();
    return released_cv.wait_for(lock, limit, [&] { return stuck_returns > 0; });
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
  runtime::BlockingPool pool(1);
  CollectorEnv env = rig.env();
  env.blocking = &pool;
  DiskCollector collector(rig.status, env, StuckSpace::probe(space));

  auto io = std::make_unique<asio::io_context>();
  { asio::steady_timer register_timer_services(*io); }
  bool returned = false;
  asio::use_service<ShutdownStep>(*io).step = [&] {
    // The probe returns now. What its thread does next, up to handing the result over, takes
    // microseconds; the pause gives it ample time to do so inside this step.
    returned = space->release_and_wait_return(2s);
    std::this_thread::sleep_for(100ms);
  };
  std::atomic<bool> finished = false;
  asio::co_spawn(*io, collector.collect(rig.registry),
                 [&](std::exception_ptr, Result<void>) { finished = true; });
  std::thread runner([&] { io->run(); });
  for (int i = 0; i < 1000 && space->calls() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  io->stop();
  runner.join();
  ASSERT_EQ(space->calls(), 1);
  ASSERT_FALSE(finished) << "the collection stopped waiting before the run time went";

  io.reset();
  EXPECT_TRUE(returned) << "the probe did not return while the run time was destroyed";
}

}  // namespace
}  // namespace agent_core::collectors
