// Which threads may take the stop signals: none the process starts. Each kind of thread is
// asked, from inside a job it runs, which signals it blocks.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include "base/clock.hpp"
#include "base/stop_signal_list.hpp"
#include "collectors/disk.hpp"
#include "collectors/event_worker.hpp"
#include "fake_nvml/control.hpp"
#include "nvml/types.hpp"
#include "process_runtime.hpp"
#include "runtime/detached_workers.hpp"
#include "runtime/stop_signals.hpp"
#include "runtime/thread_start.hpp"
#include "support/disk_rig.hpp"
#include "support/fixture_tree.hpp"
#include "support/gpu_fixture.hpp"
#include "sys/command_runner.hpp"

namespace {

using namespace std::chrono_literals;
namespace collectors = agent_core::collectors;
namespace nv = agent_core::nvml;
using korven_test::collect_once;

sigset_t blocked_here() {
  sigset_t set;
  sigemptyset(&set);
  pthread_sigmask(SIG_BLOCK, nullptr, &set);
  return set;
}

// Hands the blocked set of the thread that runs it to the test, once.
struct MaskProbe {
  std::shared_ptr<std::promise<sigset_t>> seen = std::make_shared<std::promise<sigset_t>>();
  std::future<sigset_t> future = seen->get_future();
  std::shared_ptr<std::once_flag> once = std::make_shared<std::once_flag>();

  std::function<void()> job() const {
    return [seen = seen, once = once] {
      std::call_once(*once, [&] { seen->set_value(blocked_here()); });
    };
  }
  sigset_t wait() {
    if (future.wait_for(60s) != std::future_status::ready)
      throw std::runtime_error("the job never ran");
    return future.get();
  }
};

// A wall clock that reads the mask of the thread asking for the time.
class MaskClock final : public agent_core::Clock {
 public:
  explicit MaskClock(std::function<void()> job) : job_(std::move(job)) {}
  uint64_t now_unix_ms() const override {
    job_();
    return 1'700'000'000'000;
  }
  uint64_t monotonic_ns() const override { return 1; }

 private:
  std::function<void()> job_;
};

// Runs a probe's job on one kind of thread, started by the test's own thread, and returns the
// mask the job saw.
using Kind = std::function<sigset_t()>;

sigset_t on_shared_loop_worker() {
  MaskProbe probe;
  korven_core::ProcessRuntime runtime;
  runtime.start();
  boost::asio::post(runtime.io, probe.job());
  return probe.wait();
}

sigset_t on_pool() {
  MaskProbe probe;
  korven_core::ProcessRuntime runtime;
  runtime.start();
  boost::asio::post(runtime.pool->executor(), probe.job());
  return probe.wait();
}

sigset_t on_connection_loop() {
  MaskProbe probe;
  korven_core::ProcessRuntime runtime;
  runtime.start();
  runtime.start_connection_loops();
  boost::asio::post(runtime.connections->next(), probe.job());
  return probe.wait();
}

sigset_t on_detached_worker() {
  MaskProbe probe;
  agent_core::runtime::DetachedWorkers workers(2);
  if (!workers.post(probe.job())) throw std::runtime_error("no detached worker started");
  return probe.wait();
}

// The disk collector's probe of a mount's space runs on one of its detached threads when the
// collector has a pool for blocking work.
sigset_t on_disk_probe_thread() {
  MaskProbe probe;
  korven_test::DiskRig rig;
  rig.tree.write("proc/mounts", "/dev/sda1 / ext4 rw 0 0\n");
  rig.tree.write("proc/diskstats", "");
  agent_core::runtime::BlockingPool pool(1);
  auto env = rig.host_env();
  env.blocking = &pool;
  auto job = probe.job();
  agent_core::collectors::DiskCollector collector(
      rig.status, env, [job](const std::string&) -> std::optional<agent_core::sys::SpaceInfo> {
        job();
        return agent_core::sys::SpaceInfo{100, 40};
      });
  if (!collect_once(collector, rig.registry).ok()) throw std::runtime_error("collection failed");
  return probe.wait();
}

// The worker stamps each event it takes with the wall clock's time.
sigset_t on_gpu_event_worker() {
  MaskProbe probe;
  fake_nvml::Control fake(gpu_fixture::fake_library());
  fake.reset();
  fake.set("device_count", 1);
  auto channel = collectors::make_event_channel();
  collectors::EventWorkerOptions options;
  options.library_path = fake.path();
  options.wait_timeout_ms = 50;
  options.clock = std::make_shared<MaskClock>(probe.job());
  collectors::spawn_event_worker(std::move(channel.sender), {}, std::move(options));
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (fake.calls("nvmlEventSetWait_v2") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  fake.raise_event(0, nv::kEventXidCritical, 79);
  const sigset_t seen = probe.wait();
  // A failing wait ends the worker, so that nothing of it outlives the stand-in's state.
  fake.fail("nvmlEventSetWait_v2", nv::kErrorUnknown);
  while (fake.live_handles() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fake.live_handles(), 0);
  return seen;
}

TEST(StopSignals, EveryKindOfThreadTheProcessStartsBlocksThem) {
  const sigset_t before = blocked_here();
  // The threads could only inherit the block from a test thread that had it already.
  ASSERT_FALSE(sigismember(&before, SIGINT));
  ASSERT_FALSE(sigismember(&before, SIGTERM));
  struct Row {
    const char* kind;
    Kind run;
  };
  const std::vector<Row> rows = {
      {"worker of the shared loop (collection, server, agent)", on_shared_loop_worker},
      {"pool for blocking work", on_pool},
      {"connection loop", on_connection_loop},
      {"detached worker", on_detached_worker},
      {"disk collector's probe thread", on_disk_probe_thread},
      {"GPU event worker", on_gpu_event_worker},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    const sigset_t seen = row.run();
    EXPECT_TRUE(sigismember(&seen, SIGINT));
    EXPECT_TRUE(sigismember(&seen, SIGTERM));
    // Starting it left the starting thread as it was: that one may still be the taker.
    const sigset_t after = blocked_here();
    EXPECT_FALSE(sigismember(&after, SIGINT));
    EXPECT_FALSE(sigismember(&after, SIGTERM));
  }
}

// The commands the collectors run start from threads that block the stop signals, in a process
// that may ignore them (once its run time has ended); each child starts with an empty mask and
// their default actions, so that it can still be stopped. The child reads its own status: a
// shell blocks every signal around a fork of its own, so the script hands over to grep.
TEST(StopSignals, AChildProcessStartsWithThemOpenAndAtTheirDefaultActions) {
  korven_test::FixtureTree tree;
  tree.write("status", "#!/bin/sh\nexec grep -E '^Sig(Blk|Ign):' /proc/self/status\n");
  ::chmod(tree.path("status").c_str(), 0755);
  auto runner = agent_core::sys::make_process_runner();
  for (const bool ignored_here : {false, true}) {
    SCOPED_TRACE(ignored_here ? "ignored here" : "at their default actions here");
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before[agent_core::kStopSignals.size()]{};
    if (ignored_here) {
      for (std::size_t i = 0; i < agent_core::kStopSignals.size(); ++i)
        ASSERT_EQ(::sigaction(agent_core::kStopSignals[i], &ignore, &before[i]), 0);
    }
    agent_core::sys::CommandOutcome outcome;
    agent_core::runtime::start_thread([&] {
      outcome = runner->run({tree.path("status")}, 30s);
    }).join();
    if (ignored_here) {
      for (std::size_t i = 0; i < agent_core::kStopSignals.size(); ++i)
        ::sigaction(agent_core::kStopSignals[i], &before[i], nullptr);
    }
    ASSERT_TRUE(outcome.started);
    ASSERT_EQ(outcome.exit_status, 0) << outcome.stderr_text;
    std::istringstream lines(outcome.stdout_text);
    std::string name;
    std::string hex;
    int seen = 0;
    while (lines >> name >> hex) {
      SCOPED_TRACE(name);
      const unsigned long long bits = std::stoull(hex, nullptr, 16);
      EXPECT_EQ(bits & ((1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1))), 0u);
      ++seen;
    }
    EXPECT_EQ(seen, 2) << outcome.stdout_text;
  }
}

}  // namespace
