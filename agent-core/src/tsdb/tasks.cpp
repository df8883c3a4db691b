#include "tsdb/tasks.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent_core::tsdb {

namespace asio = boost::asio;

namespace {

// A store job on the pool (inline without one). One that throws fails like any other store
// error, so the caller logs it and carries on instead of ending.
template <class F>
asio::awaitable<Result<void>> run_store_job(runtime::BlockingPool* pool, F job) {
  try {
    co_return co_await runtime::run_blocking(pool, std::move(job));
  } catch (const std::exception&) {
    co_return Error("background task failed");
  }
}

}  // namespace

asio::awaitable<Result<void>> write_samples_async(std::shared_ptr<LocalTsdb> store,
                                                  runtime::BlockingPool* pool,
                                                  std::vector<Sample> samples) {
  if (samples.empty()) co_return Ok();
  co_return co_await run_store_job(pool, [&] { return store->write_samples(samples); });
}

asio::awaitable<Result<void>> flush_current_async(std::shared_ptr<LocalTsdb> store,
                                                  runtime::BlockingPool& pool) {
  co_return co_await run_store_job(&pool, [&] { return store->flush_current(); });
}

namespace {

// Runs on the task's own strand, like its timer and its stop, so nothing here is shared.
asio::awaitable<void> pruner_loop(std::shared_ptr<LocalTsdb> store, runtime::BlockingPool& pool,
                                  std::chrono::milliseconds period, ClockPtr clock) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    const int64_t now_ms = int64_t(clock->now_unix_ms());
    try {
      (void)co_await runtime::run_blocking(pool, [&] { return store->prune(now_ms); });
    } catch (const std::exception&) {
      // A failed cycle is dropped; the next period tries again.
    }
    next += period;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);  // a stop ends the task here
  }
}

}  // namespace

runtime::JoinHandle<void> spawn_pruner(std::shared_ptr<LocalTsdb> store,
                                       asio::any_io_executor executor, runtime::BlockingPool& pool,
                                       std::chrono::milliseconds period, ClockPtr clock) {
  return runtime::spawn(std::move(executor), "store pruner",
                        pruner_loop(std::move(store), pool, period, std::move(clock)));
}

}  // namespace agent_core::tsdb
