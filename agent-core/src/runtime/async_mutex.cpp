/*
 * Grants the lock to one coroutine at a time: a caller finding it free takes it at once, otherwise
 * it queues a Waiter and sleeps on that Waiter's one-slot channel until unlock() pops the queue
 * head, marks it granted and sends. locked_ stays true across a handover, so no caller can slip in
 * between.
 */
#include "runtime/async_mutex.hpp"

#include <algorithm>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent_core::runtime {

struct AsyncMutex::Waiter {
  explicit Waiter(const boost::asio::any_io_executor& ex) : wake(ex, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  bool granted = false;  // guarded by the mutex's m_
};

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto executor = co_await boost::asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  {
    std::lock_guard g(m_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    waiters_.push_back(waiter);
  }
  try {
    co_await waiter->wake.async_receive(boost::asio::use_awaitable);
  } catch (...) {
    bool pass_on = false;
    {
      std::lock_guard g(m_);
      // Cancellation can race a grant: if unlock() already chose this waiter, the lock is ours and
      // has to be passed to the next waiter before rethrowing.
      if (waiter->granted) {
        pass_on = true;
      } else {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
      }
    }
    if (pass_on) unlock();
    throw;
  }
  co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard g(m_);
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::locked() const {
  std::lock_guard g(m_);
  return locked_;
}

void AsyncMutex::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard g(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  // Sent outside m_; the channel's single slot keeps the signal until the waiter receives it.
  next->wake.try_send(boost::system::error_code{});
}

}  // namespace agent_core::runtime
