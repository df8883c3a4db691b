/*
 * Serves an io_context on a set of worker threads, with a BlockingPool beside it for blocking
 * work. The work guard keeps each io_.run() from returning while no work is queued, so the workers
 * stay until stop() drops the guard. run() hands a coroutine to the context and blocks its caller
 * on a future.
 */
#pragma once
// A multi-threaded io_context with a pool for blocking work, for tests that run coroutines.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "runtime/blocking.hpp"

namespace korven_test {

class IoRunner {
 public:
  explicit IoRunner(unsigned threads = 4)
      : guard_(io_.get_executor()), pool_(std::make_unique<agent_core::runtime::BlockingPool>(4)) {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
  }
  ~IoRunner() { stop(); }
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  agent_core::runtime::BlockingPool& pool() { return *pool_; }

  // Runs the coroutine on the io_context and waits for it (rethrowing its exception); throws
  // std::runtime_error when it does not finish within `timeout`.
  template <class T>
  T run(boost::asio::awaitable<T> task,
        std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // Void tasks use an int promise set to 0, which the void branch of get() discards.
    auto done = std::make_shared<std::promise<std::conditional_t<std::is_void_v<T>, int, T>>>();
    auto fut = done->get_future();
    auto body = [](auto promise, boost::asio::awaitable<T> t) -> boost::asio::awaitable<void> {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        promise->set_value(0);
      } else {
        promise->set_value(co_await std::move(t));
      }
    };
    // Both the coroutine and this handler hold the promise through a shared_ptr, so a coroutine
    // that ends after a timed-out run() has returned still finds it alive.
    boost::asio::co_spawn(io_, body(done, std::move(task)), [done](std::exception_ptr e) {
      if (e) done->set_exception(e);
    });
    // On a timeout the coroutine is left running on the context.
    if (fut.wait_for(timeout) != std::future_status::ready)
      throw std::runtime_error("coroutine did not finish in time");
    if constexpr (std::is_void_v<T>)
      fut.get();
    else
      return fut.get();
  }

  void stop() {
    // The flag makes a second call, such as the destructor's after an explicit stop(), do nothing.
    if (stopped_) return;
    stopped_ = true;
    guard_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
    pool_->join();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::unique_ptr<agent_core::runtime::BlockingPool> pool_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

}  // namespace korven_test
