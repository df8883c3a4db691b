// Giving freed memory back: asked for from many threads at once, it runs once a period at most,
// on the pool for blocking work and never on an I/O thread, and not at all once its owner is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/heap_trim.hpp"
#include "support/io_runner.hpp"

using namespace std::chrono_literals;

namespace {

TEST(HeapTrim, ManyAsksMakeOneTrimAPeriodOnThePool) {
  korven_test::IoRunner io(2);
  std::mutex m;
  std::vector<std::chrono::steady_clock::time_point> when;
  bool on_io_thread = false;
  auto trim = agent_core::runtime::HeapTrim::create(io.executor(), io.pool(), 200ms, [&] {
    std::lock_guard lock(m);
    when.push_back(std::chrono::steady_clock::now());
    on_io_thread = on_io_thread || io.io().get_executor().running_in_this_thread();
  });
  auto ask = trim->asker();
  // Eight threads ask over and over for a little over a second.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> askers;
  for (int t = 0; t < 8; ++t) {
    askers.emplace_back([&] {
      while (std::chrono::steady_clock::now() - start < 1100ms) {
        ask();
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& t : askers) t.join();
  std::this_thread::sleep_for(400ms);
  {
    std::lock_guard lock(m);
    // About one a period (5 in 1.1 s of asking), never two within one.
    EXPECT_GE(when.size(), 3u);
    EXPECT_LE(when.size(), 6u);
    for (std::size_t i = 1; i < when.size(); ++i) EXPECT_GE(when[i] - when[i - 1], 190ms) << i;
    EXPECT_FALSE(on_io_thread);
    // The first comes a period after the first ask, not at once.
    ASSERT_FALSE(when.empty());
    EXPECT_GE(when.front() - start, 190ms);
  }
  EXPECT_EQ(trim->trims(), when.size());

  // Asked once more, then dropped by its owner before the period ends: no trim comes, and
  // asking afterwards does nothing.
  const std::size_t before = trim->trims();
  ask();
  trim.reset();
  ask();
  std::this_thread::sleep_for(400ms);
  std::lock_guard lock(m);
  EXPECT_EQ(when.size(), before);
}

}  // namespace
