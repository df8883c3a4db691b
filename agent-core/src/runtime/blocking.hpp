#pragma once
// run_blocking: moves a blocking job onto the pool for blocking work and resumes the awaiting
// coroutine on its own executor afterwards, so run-time worker threads are never held by I/O.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>

namespace agent_core::runtime {

// The pool for blocking work. One per process, owned by whoever builds the run time; passed
// by reference to what needs it.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads = 8) : pool_(threads) {}
  ~BlockingPool() { pool_.join(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  void join() { pool_.join(); }

 private:
  boost::asio::thread_pool pool_;
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingPool& pool, F job) {
  using R = std::invoke_result_t<F>;
  auto home = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(pool.executor(), boost::asio::use_awaitable);
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
    co_await boost::asio::post(home, boost::asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> result;
    try {
      result.emplace(job());
    } catch (...) {
      failure = std::current_exception();
    }
    co_await boost::asio::post(home, boost::asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }
}

}  // namespace agent_core::runtime
