#include "http_export_places.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent_core::http {

namespace asio = boost::asio;

std::shared_ptr<ExportPlaces> ExportPlaces::create(std::size_t places,
                                                   std::chrono::milliseconds wait) {
  return std::shared_ptr<ExportPlaces>(new ExportPlaces(places, wait));
}

ExportPlaces::ExportPlaces(std::size_t places, std::chrono::milliseconds wait)
    : places_(std::max<std::size_t>(places, 1)), wait_(wait) {}

ExportPlaces::Place ExportPlaces::make_place() {
  return Place(this, [self = shared_from_this()](const void*) { self->give_back(); });
}

asio::awaitable<ExportPlaces::Place> ExportPlaces::take() {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (running_ < places_ && waiters_.empty()) {
      ++running_;
      waiter.reset();
    } else {
      waiters_.push_back(waiter);
    }
  }
  if (!waiter) co_return make_place();
  // A taker destroyed while it waits (the run time stopping) leaves the queue, and passes on a
  // place that was handed to it.
  struct Leave {
    ExportPlaces* places;
    std::shared_ptr<Waiter> waiter;
    ~Leave() {
      if (waiter && places->leave(*waiter)) places->give_back();
    }
  } guard{this, waiter};
  // A place handed over cancels this wait; the cancel is posted to this strand, so it cannot
  // come before the wait has begun.
  waiter->timer.expires_after(wait_);
  (void)co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  guard.waiter.reset();
  // The running count already includes a place handed over.
  if (!leave(*waiter)) co_return nullptr;
  co_return make_place();
}

bool ExportPlaces::leave(const Waiter& waiter) {
  std::lock_guard lock(mutex_);
  if (waiter.granted) return true;
  waiters_.remove_if([&](const auto& w) { return w.get() == &waiter; });
  return false;
}

void ExportPlaces::give_back() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty()) {
      next = std::move(waiters_.front());
      waiters_.pop_front();
      next->granted = true;
    } else {
      --running_;
    }
  }
  if (next) {
    auto executor = next->timer.get_executor();
    asio::post(executor, [next = std::move(next)] { next->timer.cancel(); });
  }
}

std::size_t ExportPlaces::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t ExportPlaces::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace agent_core::http
