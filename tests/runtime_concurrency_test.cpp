// The FIFO mutex under contention from several worker threads.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"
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
