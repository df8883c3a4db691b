// The FIFO mutex under contention from several worker threads; blocking jobs and the threads
// they run on; loops of one thread each; pools and loops whose threads fail to start.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/detached_workers.hpp"
#include "runtime/io_threads.hpp"
#include "runtime/task.hpp"
#include "runtime/thread_start.hpp"
#include "support/io_runner.hpp"

namespace asio = boost::asio;

TEST(AsyncMutexConcurrency, HoldersNeverOverlapAcrossWaits) {
  korven_test::IoRunner io(4);
  agent_core::runtime::AsyncMutex mutex;
  long counter = 0;  // deliberately not atomic: the mutex alone protects it
  int inside = 0;
  bool overlap = false;
  std::vector<agent_core::runtime::JoinHandle<void>> tasks;
  // A named lambda: the coroutines refer to its captures for as long as they run.
  auto worker = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      auto g = co_await mutex.lock();
      if (++inside != 1) overlap = true;
      long seen = counter;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      counter = seen + 1;
      --inside;
    }
  };
  for (int t = 0; t < 16; ++t)
    tasks.push_back(agent_core::runtime::spawn(io.executor(), "worker", worker()));
  for (auto& t : tasks) {
    auto r = io.run(t.join());
    EXPECT_EQ(r.index(), 0u);
  }
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, 16 * 200);
}

namespace {

enum class JobKind { Value, Void, Throws };

// Where the parts of one blocking call ran.
struct Placement {
  std::thread::id job_thread;
  bool job_on_pool = false;
  bool job_on_runtime = true;
  std::thread::id resumed_thread;
  bool resumed_on_own_strand = false;
  bool outcome_seen = false;  // the value, the return, or the job's exception reached the caller
};

asio::awaitable<Placement> call_blocking(korven_test::IoRunner& io, JobKind kind) {
  Placement p;
  auto& pool = io.pool();
  auto record = [&] {
    p.job_thread = std::this_thread::get_id();
    p.job_on_pool = pool.executor().running_in_this_thread();
    p.job_on_runtime = io.io().get_executor().running_in_this_thread();
  };
  // Named jobs: g++ 12 mishandles lambda temporaries inside a co_await expression.
  auto value_job = [&] {
    record();
    return 42;
  };
  auto void_job = [&] { record(); };
  auto throwing_job = [&]() -> int {
    record();
    throw std::runtime_error("device gone");
  };
  switch (kind) {
    case JobKind::Value:
      p.outcome_seen = co_await agent_core::runtime::run_blocking(pool, value_job) == 42;
      break;
    case JobKind::Void:
      co_await agent_core::runtime::run_blocking(pool, void_job);
      p.outcome_seen = true;
      break;
    case JobKind::Throws:
      try {
        (void)co_await agent_core::runtime::run_blocking(pool, throwing_job);
      } catch (const std::runtime_error& e) {
        p.outcome_seen = std::string_view(e.what()) == "device gone";
      }
      break;
  }
  p.resumed_thread = std::this_thread::get_id();
  auto home = co_await asio::this_coro::executor;
  const auto* strand = home.target<asio::strand<asio::any_io_executor>>();
  p.resumed_on_own_strand = strand != nullptr && strand->running_in_this_thread();
  co_return p;
}

}  // namespace

TEST(RunBlocking, TheJobRunsOnAPoolThreadAndTheCallerResumesOnItsOwnStrand) {
  korven_test::IoRunner io(4);
  for (JobKind kind : {JobKind::Value, JobKind::Void, JobKind::Throws}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Several at once, as the collectors, the store and the exports call it.
    std::vector<agent_core::runtime::JoinHandle<Placement>> calls;
    for (int i = 0; i < 8; ++i)
      calls.push_back(
          agent_core::runtime::spawn(io.executor(), "blocking", call_blocking(io, kind)));
    for (auto& call : calls) {
      auto joined = io.run(call.join());
      ASSERT_EQ(joined.index(), 0u);
      const Placement& p = std::get<0>(joined);
      EXPECT_TRUE(p.job_on_pool);
      EXPECT_FALSE(p.job_on_runtime);
      EXPECT_TRUE(p.resumed_on_own_strand);
      EXPECT_NE(p.job_thread, p.resumed_thread);
      EXPECT_TRUE(p.outcome_seen);
    }
  }
}

TEST(DetachedWorkers, RunsEveryJobOnAtMostItsThreadsAndNeverWaitsForAHungOne) {
  auto gate = std::make_shared<std::latch>(1);
  auto hung_started = std::make_shared<std::promise<void>>();
  auto workers = std::make_unique<agent_core::runtime::DetachedWorkers>(2);
  ASSERT_TRUE(workers->post([gate, hung_started] {
    hung_started->set_value();
    gate->wait();
  }));
  hung_started->get_future().wait();

  // The other thread serves jobs posted from several threads, one at a time.
  auto running = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::atomic<int>>(0);
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        workers->post([running, most, done] {
          const int now = ++*running;
          int seen = most->load();
          while (now > seen && !most->compare_exchange_weak(seen, now)) {
          }
          --*running;
          ++*done;
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  for (int i = 0; i < 1000 && done->load() < 200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done->load(), 200);
  EXPECT_EQ(most->load(), 1);

  // Dropping the workers with the job still hung returns at once.
  auto dropped = std::async(std::launch::async, [&] { workers.reset(); });
  EXPECT_EQ(dropped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  gate->count_down();
}

// Executors are handed out in turn, each loop runs on one thread of its own, and a handler
// that throws leaves its loop running.
TEST(IoThreadsConcurrency, LoopsInTurnEachOnItsOwnThreadSurvivingAThrow) {
  agent_core::runtime::IoThreads loops(3);
  ASSERT_EQ(loops.size(), 3u);
  std::vector<std::future<std::thread::id>> ran;
  for (int i = 0; i < 6; ++i) {
    auto done = std::make_shared<std::promise<std::thread::id>>();
    ran.push_back(done->get_future());
    auto executor = loops.next();
    if (i == 1) asio::post(executor, [] { throw std::runtime_error("handler failed"); });
    asio::post(executor, [done] { done->set_value(std::this_thread::get_id()); });
  }
  std::vector<std::thread::id> threads;
  for (auto& f : ran) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    threads.push_back(f.get());
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(threads[i], threads[i + 3]);
    EXPECT_NE(threads[i], threads[(i + 1) % 3]);
    EXPECT_NE(threads[i], std::this_thread::get_id());
  }
}

namespace {

// A thread start that fails as std::thread does once `allowed` threads have started, counting
// the threads started and not yet ended.
struct FailingStart {
  explicit FailingStart(unsigned allowed) : left(std::make_shared<std::atomic<int>>(allowed)) {}

  agent_core::runtime::ThreadStart seam() const {
    return [left = left, running = running](std::function<void()> body) {
      if (left->fetch_sub(1) <= 0)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      running->fetch_add(1);
      return std::thread([running, body = std::move(body)] {
        body();
        running->fetch_sub(1);
      });
    };
  }

  std::shared_ptr<std::atomic<int>> left;
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
};

// What building (and dropping) gave: "built", the text of what it threw, or "hung" after a
// minute. It runs on a thread of its own, so that a build that hangs fails the test instead of
// holding up the suite.
std::string build_outcome(std::function<void()> build) {
  auto outcome = std::make_shared<std::promise<std::string>>();
  auto future = outcome->get_future();
  std::thread([build = std::move(build), outcome] {
    try {
      build();
      outcome->set_value("built");
    } catch (const std::exception& e) {
      outcome->set_value(e.what());
    }
  }).detach();
  if (future.wait_for(std::chrono::minutes(1)) != std::future_status::ready) return "hung";
  return future.get();
}

}  // namespace

// Whichever thread of a loop fails to start, the build ends at once with that failure, and the
// threads that did start have been stopped and joined.
TEST(RunTimeBuild, AThreadThatCannotStartEndsTheBuildWithItsCauseAndNoThreadLeft) {
  const std::string cause =
      std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)).what();
  using Build = std::function<void(const agent_core::runtime::ThreadStart&)>;
  const std::pair<const char*, Build> builds[] = {
      {"pool", [](const auto& start) { agent_core::runtime::BlockingPool pool(4, start); }},
      {"loops", [](const auto& start) { agent_core::runtime::IoThreads loops(4, start); }},
  };
  for (const auto& [name, build] : builds) {
    for (unsigned allowed = 0; allowed <= 4; ++allowed) {
      SCOPED_TRACE(std::string(name) + " with " + std::to_string(allowed) + " threads allowed");
      FailingStart start(allowed);
      EXPECT_EQ(build_outcome([build, seam = start.seam()] { build(seam); }),
                allowed < 4 ? cause : "built");
      EXPECT_EQ(start.running->load(), 0);
    }
  }
}
