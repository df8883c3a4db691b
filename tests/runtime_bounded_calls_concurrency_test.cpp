// Outside calls with a deadline: a call that does not return fails alone and by name, holds one
// worker and its key, and the bound on workers out at once is kept, between the workers and the
// callers that wait for them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/bounded_calls.hpp"
#include "support/io_runner.hpp"

namespace agent_core::runtime {
namespace {

using namespace std::chrono_literals;

// Calls that block until the test lets them go, as a wedged driver would.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened_cv;
  bool opened = false;
  void wait() {
    std::unique_lock lock(mutex);
    opened_cv.wait(lock, [&] { return opened; });
  }
  void open() {
    std::lock_guard lock(mutex);
    opened = true;
    opened_cv.notify_all();
  }
};

BoundedCallsOptions short_deadline(std::size_t max_workers = 16, std::size_t parallel = 4) {
  return BoundedCallsOptions{200ms, max_workers, parallel, "calling the library", "a call"};
}

bool all_returned(const BoundedCalls& calls) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (calls.unfinished() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  return calls.unfinished() == 0;
}

// Item i calls "f<i>" on key "k<i>"; those listed as stuck wait at the gate.
auto calling(std::shared_ptr<Gate> gate, std::vector<std::size_t> stuck) {
  return [gate, stuck](std::size_t i, CallWatch& watch) {
    watch.entering({"k" + std::to_string(i), "calling f" + std::to_string(i), "an earlier call"});
    if (std::find(stuck.begin(), stuck.end(), i) != stuck.end()) gate->wait();
    watch.left();
    return i * 10;
  };
}

std::vector<std::string> texts(const std::vector<Result<std::size_t>>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.ok() ? std::to_string(*r) : r.error().render());
  return out;
}

TEST(BoundedCalls, AStuckItemFailsAloneByNameAndIsRefusedWhileItHasNotReturned) {
  korven_test::IoRunner io(1);
  BoundedCalls calls(short_deadline());
  auto gate = std::make_shared<Gate>();

  auto first = io.run(calls.run_each(6, calling(gate, {2})));
  EXPECT_EQ(texts(first), (std::vector<std::string>{
                              "0", "10", "calling f2: no answer within 200 ms", "30", "40", "50"}));
  EXPECT_EQ(calls.unfinished(), 1u);

  // While it is out, its key is refused at once; the others are made as ever, and no worker is
  // added for the stuck one.
  for (int round = 0; round < 3; ++round) {
    auto again = io.run(calls.run_each(6, calling(gate, {})));
    EXPECT_EQ(texts(again),
              (std::vector<std::string>{"0", "10", "calling f2: an earlier call has not returned",
                                        "30", "40", "50"}));
    EXPECT_EQ(calls.unfinished(), 1u);
  }
  auto now = calls.run_now([](CallWatch& watch) {
    watch.entering({"k2", "calling f2", "an earlier call"});
    watch.left();
    return 1;
  });
  ASSERT_FALSE(now.ok());
  EXPECT_EQ(now.error().render(), "calling f2: an earlier call has not returned");

  gate->open();
  ASSERT_TRUE(all_returned(calls));
  auto after = io.run(calls.run_each(6, calling(gate, {})));
  EXPECT_EQ(texts(after), (std::vector<std::string>{"0", "10", "20", "30", "40", "50"}));
}

TEST(BoundedCalls, StuckCallsNeverHoldMoreWorkersThanTheBound) {
  korven_test::IoRunner io(1);
  BoundedCalls calls(short_deadline(2, 1));
  auto gate = std::make_shared<Gate>();

  // Two stuck calls take the bound: what is left of the batch is told so, by the bound's error.
  auto first = io.run(calls.run_each(4, calling(gate, {0, 1, 2, 3})));
  const std::string held =
      "calling the library: every worker is held by a call that has not returned";
  ASSERT_EQ(first.size(), 4u);
  std::size_t late = 0, refused = 0;
  for (const auto& r : first) {
    ASSERT_FALSE(r.ok());
    if (r.error().render().find("no answer within 200 ms") != std::string::npos) ++late;
    if (r.error().render() == held) ++refused;
  }
  EXPECT_EQ(late, 2u);
  EXPECT_EQ(refused, 2u);
  EXPECT_EQ(calls.unfinished(), 2u);
  auto single = io.run(calls.run([](CallWatch&) { return 1; }));
  ASSERT_FALSE(single.ok());
  EXPECT_EQ(single.error().render(), held);

  gate->open();
  ASSERT_TRUE(all_returned(calls));
  auto after = io.run(calls.run([](CallWatch&) { return 7; }));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, 7);
}

TEST(BoundedCalls, CallsHeldByTheirKeysLeaveTheBoundToCallsThatAnswer) {
  korven_test::IoRunner io(1);
  BoundedCallsOptions options = short_deadline(2, 4);
  options.late_calls_held_by_key = true;
  BoundedCalls calls(options);
  auto gate = std::make_shared<Gate>();

  // Twice as many stuck keys as the bound: each fails by name, and the rest are still made.
  const std::string late = ": no answer within 200 ms";
  auto first = io.run(calls.run_each(6, calling(gate, {0, 1, 2, 3})));
  EXPECT_EQ(texts(first),
            (std::vector<std::string>{"calling f0" + late, "calling f1" + late, "calling f2" + late,
                                      "calling f3" + late, "40", "50"}));
  EXPECT_EQ(calls.unfinished(), 4u);

  // Their keys are refused at once, each holding its one worker; the other calls still find
  // workers although the stuck ones are past the bound.
  const std::string refused = ": an earlier call has not returned";
  for (int round = 0; round < 3; ++round) {
    auto again = io.run(calls.run_each(6, calling(gate, {})));
    EXPECT_EQ(texts(again), (std::vector<std::string>{
                                "calling f0" + refused, "calling f1" + refused,
                                "calling f2" + refused, "calling f3" + refused, "40", "50"}))
        << round;
    EXPECT_EQ(calls.unfinished(), 4u);
  }

  gate->open();
  ASSERT_TRUE(all_returned(calls));
  auto after = io.run(calls.run_each(6, calling(gate, {})));
  EXPECT_EQ(texts(after), (std::vector<std::string>{"0", "10", "20", "30", "40", "50"}));
}

TEST(BoundedCalls, AJobsExceptionAndAJobBetweenCallsReachTheCaller) {
  korven_test::IoRunner io(1);
  BoundedCalls calls(short_deadline());
  EXPECT_THROW(io.run(calls.run([](CallWatch&) -> int { throw std::runtime_error("boom"); })),
               std::runtime_error);
  auto gate = std::make_shared<Gate>();
  // Stuck outside any announced call: the work as a whole is named.
  auto between = io.run(calls.run([gate](CallWatch&) {
    gate->wait();
    return 0;
  }));
  ASSERT_FALSE(between.ok());
  EXPECT_EQ(between.error().render(), "calling the library: no answer within 200 ms");
  gate->open();
  EXPECT_TRUE(all_returned(calls));
}

// A call that comes back after its caller gave up tells its job so, and only then: what it
// returned is not for the caller any more.
TEST(BoundedCalls, AJobLearnsWhetherItsCallCameBackAfterTheCallerGaveUp) {
  korven_test::IoRunner io(1);
  BoundedCalls calls(short_deadline());
  auto call_once = [](std::shared_ptr<Gate> gate, std::shared_ptr<std::promise<bool>> verdict) {
    return [gate, verdict](CallWatch& watch) {
      watch.entering({"k", "calling f", "an earlier call"});
      if (gate) gate->wait();
      watch.left();
      verdict->set_value(watch.given_up());
      return 0;
    };
  };
  auto on_time = std::make_shared<std::promise<bool>>();
  ASSERT_TRUE(io.run(calls.run(call_once(nullptr, on_time))).ok());
  EXPECT_FALSE(on_time->get_future().get());

  auto gate = std::make_shared<Gate>();
  auto late = std::make_shared<std::promise<bool>>();
  auto gave_up = io.run(calls.run(call_once(gate, late)));
  ASSERT_FALSE(gave_up.ok());
  EXPECT_EQ(gave_up.error().render(), "calling f: no answer within 200 ms");
  gate->open();
  EXPECT_TRUE(late->get_future().get());
  EXPECT_TRUE(all_returned(calls));
}

// A job whose caller has gone makes no further call, but still gives back what it took.
TEST(BoundedCalls, AJobGivenUpIsRefusedEveryCallButItsReleases) {
  korven_test::IoRunner io(1);
  BoundedCalls calls(short_deadline());
  auto gate = std::make_shared<Gate>();
  auto made = std::make_shared<std::promise<std::pair<bool, bool>>>();
  auto job = [gate, made](CallWatch& watch) {
    watch.entering({"k", "calling f", "an earlier call"});
    gate->wait();
    watch.left();
    auto makes = [&watch](OutsideCall call) {
      try {
        const EnteredCall entered(watch, std::move(call));
        return true;
      } catch (...) {
        return false;
      }
    };
    const bool ordinary = makes({"k", "calling g", "an earlier call"});
    const bool release = makes({"k", "calling free", "an earlier call", true});
    made->set_value({ordinary, release});
    return 0;
  };
  ASSERT_FALSE(io.run(calls.run(std::move(job))).ok());
  gate->open();
  const auto [ordinary, release] = made->get_future().get();
  EXPECT_FALSE(ordinary);
  EXPECT_TRUE(release);
  EXPECT_TRUE(all_returned(calls));
}

TEST(CallDeadline, CountsTheLengthFromTheLastStep) {
  const CallDeadline deadline{1000ms};
  const auto step = std::chrono::steady_clock::time_point{} + 5s;
  EXPECT_EQ(deadline.until(step), step + 1000ms);
  EXPECT_FALSE(deadline.passed(step, step + 999ms));
  EXPECT_TRUE(deadline.passed(step, step + 1000ms));
}

}  // namespace
}  // namespace agent_core::runtime
