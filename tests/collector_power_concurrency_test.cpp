// The power collector's ipmitool runs: one whose child cannot be reaped (stuck in the kernel)
// costs the collection its deadline once, holds no thread of the pool for blocking work, and no
// other run starts while it is out.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "collectors/power.hpp"
#include "metrics/registry.hpp"
#include "runtime/blocking.hpp"
#include "status/state.hpp"
#include "support/collect_once.hpp"
#include "support/fixture_tree.hpp"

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
  korven_test::FixtureTree tree;
  tree.copy_from(std::string(KORVEN_FIXTURES_DIR) + "/power");
  metrics::MetricsRegistry registry = metrics::MetricsRegistry::create().value();
  status::StatusState status =
      status::StatusState::create(std::make_shared<std::atomic<bool>>(true));
  auto runner = std::make_shared<HeldRunner>();
  // One thread, so a run held on it would show.
  runtime::BlockingPool pool(1);
  CollectorEnv env;
  env.paths = sys::HostPaths{tree.path("proc"), tree.path("sys")};
  env.clock = std::make_shared<ManualClock>();
  env.commands = runner;
  env.blocking = &pool;
  auto collector = std::make_unique<PowerCollector>(status, env, std::nullopt);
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

}  // namespace
}  // namespace agent_core::collectors
