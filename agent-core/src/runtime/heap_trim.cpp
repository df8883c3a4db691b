#include "runtime/heap_trim.hpp"

#include <malloc.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/blocking.hpp"

namespace agent_core::runtime {

std::shared_ptr<HeapTrim> HeapTrim::create(boost::asio::any_io_executor timers, BlockingPool& pool,
                                           std::chrono::milliseconds period,
                                           std::function<void()> trim) {
  if (!trim) trim = [] { ::malloc_trim(0); };
  return std::shared_ptr<HeapTrim>(new HeapTrim(std::move(timers), pool, period, std::move(trim)));
}

HeapTrim::HeapTrim(boost::asio::any_io_executor timers, BlockingPool& pool,
                   std::chrono::milliseconds period, std::function<void()> trim)
    : timers_(std::move(timers)), pool_(pool), period_(period), trim_(std::move(trim)) {}

void HeapTrim::request() {
  // Only the asker that finds no trim due arms a timer; every other one costs one atomic read.
  if (due_->load(std::memory_order_relaxed) || due_->exchange(true)) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(timers_, period_);
  timer->async_wait([weak = weak_from_this(), timer](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    boost::asio::post(self->pool_.executor(), [self] {
      // Cleared before the trim: what is freed while it runs asks for the next one.
      self->due_->store(false);
      self->trim_();
      self->trims_.fetch_add(1);
    });
  });
}

std::function<void()> HeapTrim::asker() {
  return [weak = weak_from_this(), due = due_] {
    if (due->load(std::memory_order_relaxed)) return;
    if (auto self = weak.lock()) self->request();
  };
}

}  // namespace agent_core::runtime
