#include "http/export_places.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent_core::http {

namespace asio = boost::asio;

std::shared_ptr<ExportPlaces> ExportPlaces::create(std::size_t places,
                                                   std::chrono::milliseconds wait,
                                                   SlowHolderRule rule, Clock clock) {
  return std::shared_ptr<ExportPlaces>(new ExportPlaces(places, wait, rule, std::move(clock)));
}

ExportPlaces::ExportPlaces(std::size_t places, std::chrono::milliseconds wait, SlowHolderRule rule,
                           Clock clock)
    : places_(std::max<std::size_t>(places, 1)),
      wait_(wait),
      rule_(rule),
      clock_(std::move(clock)) {}

Place ExportPlaces::make_place(Holders::iterator holder) {
  return Place([self = shared_from_this(), holder] { self->give_back(holder); });
}

asio::awaitable<Place> ExportPlaces::take(std::shared_ptr<ReplyProgress> progress,
                                          std::function<bool()> gone) {
  // A taker's frame may be resumed or destroyed (with its loop) after every other owner of the
  // places has gone: it keeps them.
  const std::shared_ptr<ExportPlaces> self = shared_from_this();
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, progress);
  Holders::iterator holder;
  {
    std::lock_guard lock(mutex_);
    if (holders_.size() < places_ && waiters_.empty()) {
      holder = holders_.insert(holders_.end(), Holder{std::move(progress)});
      waiter.reset();
    } else {
      waiters_.push_back(waiter);
    }
  }
  if (!waiter) co_return make_place(holder);
  // A taker destroyed while it waits (the run time stopping) leaves the queue, and passes on a
  // place that was handed to it.
  struct Leave {
    ExportPlaces& places;
    std::shared_ptr<Waiter> waiter;
    ~Leave() {
      if (waiter && places.leave(*waiter)) places.give_back(waiter->holder);
    }
  } guard{*self, waiter};
  // A place handed over cancels this wait; the cancel is posted to this executor, so it cannot
  // come before the wait has begun.
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  const auto present = [&gone] { return !gone || !gone(); };
  if (present()) reclaim();
  for (auto now = std::chrono::steady_clock::now(); now < deadline && !granted(*waiter);
       now = std::chrono::steady_clock::now()) {
    waiter->timer.expires_after(
        std::min<std::chrono::steady_clock::duration>(deadline - now, rule_.check_every));
    (void)co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!present()) break;
    reclaim();
  }
  guard.waiter.reset();
  // The holder of a place handed over is in place already.
  if (!leave(*waiter)) co_return Place{};
  co_return make_place(waiter->holder);
}

bool ExportPlaces::granted(const Waiter& waiter) const {
  std::lock_guard lock(mutex_);
  return waiter.granted;
}

bool ExportPlaces::leave(const Waiter& waiter) {
  std::lock_guard lock(mutex_);
  if (waiter.granted) return true;
  waiters_.remove_if([&](const auto& w) { return w.get() == &waiter; });
  return false;
}

void ExportPlaces::give_back(Holders::iterator holder) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    holders_.erase(holder);
    if (!waiters_.empty()) {
      next = std::move(waiters_.front());
      waiters_.pop_front();
      next->granted = true;
      next->holder = holders_.insert(holders_.end(), Holder{next->progress});
    }
  }
  if (next) {
    auto executor = next->timer.get_executor();
    asio::post(executor, [next = std::move(next)] { next->timer.cancel(); });
  }
}

void ExportPlaces::reclaim() {
  std::shared_ptr<ReplyProgress> slowest;
  {
    std::lock_guard lock(mutex_);
    const auto cutting = static_cast<std::size_t>(
        std::count_if(holders_.begin(), holders_.end(), [](const Holder& h) { return h.cut; }));
    if (waiters_.size() <= cutting) return;
    const auto now = clock_();
    Holder* pick = nullptr;
    double pick_rate = 0;
    for (Holder& h : holders_) {
      if (h.cut || !h.progress) continue;
      auto rate = h.progress->slow_rate(now, rule_.window, rule_.min_rate);
      if (rate && (pick == nullptr || *rate < pick_rate)) {
        pick = &h;
        pick_rate = *rate;
      }
    }
    if (pick == nullptr) return;
    pick->cut = true;
    slowest = pick->progress;
  }
  slowest->cut();
}

std::size_t ExportPlaces::running() const {
  std::lock_guard lock(mutex_);
  return holders_.size();
}

std::size_t ExportPlaces::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace agent_core::http
