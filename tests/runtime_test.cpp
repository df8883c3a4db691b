// The run-time kit: interval schedule, spawned tasks with join handles, the FIFO mutex.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "config/duration.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/interval.hpp"
#include "runtime/task.hpp"
#include "support/io_runner.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent_core::runtime::AsyncMutex;
using agent_core::runtime::Interval;
using agent_core::runtime::JoinError;
using agent_core::runtime::TickSchedule;
using clock_type = std::chrono::steady_clock;

namespace {
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}
}  // namespace

TEST(TickSchedule, FirstTickIsDueAtOnceAndLaterOnesOnWholePeriods) {
  TickSchedule s(100ms);
  auto t0 = clock_type::time_point{} + 1s;
  EXPECT_EQ(s.due(t0), t0);
  s.advance();
  // Coming back late (350 ms) does not shift the schedule: 100, 200, 300 are all due at once.
  auto late = t0 + 350ms;
  for (auto expected : {100ms, 200ms, 300ms}) {
    EXPECT_EQ(s.due(late), t0 + expected);
    EXPECT_LE(s.due(late), late);
    s.advance();
  }
  EXPECT_EQ(s.due(late), t0 + 400ms);
  EXPECT_GT(s.due(late), late);
}

// The longest interval the duration reader takes saturates to the largest nanosecond count;
// the tick after the first then lies beyond the clock's range and never comes.
TEST(TickSchedule, ATickBeyondTheClocksRangeNeverFallsDue) {
  for (const char* text : {"18446744073709551615s 999999999ns", "300y"}) {
    SCOPED_TRACE(text);
    auto period = agent_core::config::parse_duration(text).value().to_nanos_saturating();
    TickSchedule s(period);
    auto t0 = clock_type::now();
    EXPECT_EQ(s.due(t0), t0);
    s.advance();
    EXPECT_GT(s.due(t0), t0);
    s.advance();
    EXPECT_EQ(s.due(t0), clock_type::time_point::max());
  }
}

TEST(Interval, ALongestPeriodTicksOnceAndThenWaits) {
  korven_test::IoRunner io;
  bool second_tick = true;
  io.run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto period = agent_core::config::parse_duration("300y").value().to_nanos_saturating();
    Interval interval(co_await asio::this_coro::executor, period);
    co_await interval.tick();
    auto first = co_await (interval.tick() || sleep_for(200ms));
    second_tick = first.index() == 0;
  }());
  EXPECT_FALSE(second_tick);
}

TEST(Interval, CatchesUpMissedTicksBackToBackThenKeepsTheSchedule) {
  korven_test::IoRunner io;
  std::vector<clock_type::duration> at;
  // Half a period of slack on each bound, so that a busy machine's late wake-ups still tell
  // back to back from a period apart.
  constexpr std::chrono::milliseconds kPeriod = 1s;
  constexpr std::chrono::milliseconds kHalf = kPeriod / 2;
  io.run([&]() -> asio::awaitable<void> {
    Interval interval(co_await asio::this_coro::executor, kPeriod);
    auto start = clock_type::now();
    co_await interval.tick();
    at.push_back(clock_type::now() - start);
    co_await sleep_for(3 * kPeriod + kHalf);  // misses the ticks due at 1, 2 and 3 periods
    for (int i = 0; i < 4; ++i) {
      co_await interval.tick();
      at.push_back(clock_type::now() - start);
    }
  }());
  ASSERT_EQ(at.size(), 5u);
  EXPECT_LT(at[0], kHalf);  // immediate first tick
  for (int i = 1; i <= 3; ++i) {
    EXPECT_GE(at[i], 3 * kPeriod + kHalf);
    // Back to back: all three before the next due time (4 periods), not a period apart.
    EXPECT_LT(at[i], 4 * kPeriod) << "catch-up tick " << i << " should not wait";
  }
  // The fourth is due 4 periods from the start, not a period after the late ones.
  EXPECT_GE(at[4], 4 * kPeriod);
  EXPECT_LT(at[4], 4 * kPeriod + kHalf);
}

TEST(Interval, ZeroPeriodIsRefused) {
  korven_test::IoRunner io;
  try {
    Interval interval(io.executor(), 0ns);
    FAIL() << "expected a refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "`period` must be non-zero.");
  }
}

TEST(Spawn, JoinTellsAReturnFromAPanicAndACancellation) {
  korven_test::IoRunner io;
  auto ok = agent_core::runtime::spawn(io.executor(), "adder", []() -> asio::awaitable<int> {
    co_await sleep_for(10ms);
    co_return 42;
  }());
  auto failing =
      agent_core::runtime::spawn(io.executor(), "collection", []() -> asio::awaitable<void> {
        co_await sleep_for(10ms);
        throw std::runtime_error("boom");
      }());
  auto endless = agent_core::runtime::spawn(io.executor(), "server", []() -> asio::awaitable<void> {
    for (;;) co_await sleep_for(1h);
  }());

  auto got = io.run(ok.join());
  ASSERT_EQ(got.index(), 0u);
  EXPECT_EQ(std::get<0>(got), 42);

  auto failed = io.run(failing.join());
  ASSERT_EQ(failed.index(), 1u);
  const JoinError& e = std::get<1>(failed);
  EXPECT_TRUE(e.is_panic());
  EXPECT_EQ(e.describe(), "task collection panicked with message \"boom\"");

  EXPECT_FALSE(endless.is_finished());
  endless.abort();
  auto aborted = io.run(endless.join());
  ASSERT_EQ(aborted.index(), 1u);
  EXPECT_TRUE(std::get<1>(aborted).is_cancelled());
  EXPECT_EQ(std::get<1>(aborted).describe(), "task server was cancelled");
  EXPECT_TRUE(endless.is_finished());
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrderAndACancelledWaiterLeavesTheQueue) {
  korven_test::IoRunner io(1);
  AsyncMutex mutex;
  std::vector<std::string> order;
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.owns());
  EXPECT_FALSE(mutex.try_lock().owns());

  auto waiter = [&](std::string name) -> asio::awaitable<void> {
    auto g = co_await mutex.lock();
    order.push_back(name);
    co_await sleep_for(5ms);  // held across a wait
  };
  std::vector<agent_core::runtime::JoinHandle<void>> handles;
  for (const char* name : {"a", "b", "c", "d"}) {
    handles.push_back(agent_core::runtime::spawn(io.executor(), name, waiter(name)));
    io.run(sleep_for(20ms));  // each is queued before the next arrives
  }
  handles[1].abort();  // "b" gives up while queued
  io.run(sleep_for(20ms));
  guard.release();
  for (auto& h : handles) io.run(h.join());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_FALSE(mutex.locked());
  EXPECT_TRUE(mutex.try_lock().owns());
}
