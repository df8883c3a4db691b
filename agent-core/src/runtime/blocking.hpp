#pragma once
// run_blocking: moves a blocking job onto the pool for blocking work and resumes the awaiting
// coroutine on its own executor afterwards, so run-time worker threads are never held by I/O.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/thread_start.hpp"

namespace agent_core::runtime {

// Threads of the pool for blocking work as the agent builds it.
inline constexpr std::size_t kBlockingThreads = 8;

// The pool for blocking work. One per process, owned by whoever builds the run time; passed
// by reference to what needs it.
class BlockingPool {
 public:
  using Executor = boost::asio::io_context::executor_type;

  // Starts `threads` threads. When one cannot start, those already running are stopped and
  // joined before the failure is thrown on, so that a failed build leaves no thread waiting.
  explicit BlockingPool(std::size_t threads = kBlockingThreads,
                        const ThreadStart& start = start_thread);
  ~BlockingPool() { join(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  Executor executor() { return io_.get_executor(); }
  // Lets the jobs queued so far finish, then waits for the threads. A job posted afterwards
  // never runs.
  void join();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<Executor>> guard_;
  std::vector<std::thread> threads_;
};

namespace detail {

// Runs the job on a pool thread and hands its outcome to the completion handler on the
// handler's own executor. Only the outcome crosses threads: the awaiting coroutine is never
// resumed on the pool, so its frame and cancellation state stay on its executor.
struct StartBlocking {
  BlockingPool* pool;

  template <class Handler, class F>
  void operator()(Handler handler, F job) const {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(pool->executor(), [handler = std::move(handler), job = std::move(job),
                                         work = std::move(work)]() mutable {
      std::exception_ptr failure;
      std::optional<std::invoke_result_t<F&>> result;
      try {
        result.emplace(job());
      } catch (...) {
        failure = std::current_exception();
      }
      boost::asio::post(work.get_executor(),
                        [h = std::move(handler), failure, r = std::move(result)]() mutable {
                          std::move(h)(failure, std::move(r));
                        });
    });
  }
};

// Awaits the job's value, or its exception rethrown, on the caller's executor.
template <class F>
auto start_blocking(BlockingPool& pool, F job) {
  using R = std::invoke_result_t<F&>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(std::exception_ptr, std::optional<R>)>(
      StartBlocking{&pool}, boost::asio::use_awaitable, std::move(job));
}

}  // namespace detail

// The job's exception, if any, is rethrown to the caller on the caller's executor.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F job) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    // One outcome shape for both kinds of job: a void job hands back an empty value.
    auto returning = [job = std::move(job)]() mutable {
      job();
      return std::monostate{};
    };
    (void)co_await detail::start_blocking(pool, std::move(returning));
  } else {
    co_return std::move(*co_await detail::start_blocking(pool, std::move(job)));
  }
}

// On the pool when there is one, inline otherwise (collectors built without a pool in tests).
// Either way a job's exception reaches the caller, who decides what a failed job means.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool* pool, F job) {
  if (pool == nullptr) co_return job();
  co_return co_await run_blocking(*pool, std::move(job));
}

}  // namespace agent_core::runtime
