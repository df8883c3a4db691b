#include "api/export_slots.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent_core::api {

namespace asio = boost::asio;
using http::AdmissionSlot;
using http::ReplyProgress;

std::shared_ptr<ExportSlots> ExportSlots::create(std::size_t slots, std::chrono::milliseconds wait,
                                                 SlowHolderRule rule, Clock clock) {
  return std::shared_ptr<ExportSlots>(new ExportSlots(slots, wait, rule, std::move(clock)));
}

ExportSlots::ExportSlots(std::size_t slots, std::chrono::milliseconds wait, SlowHolderRule rule,
                         Clock clock)
    : slots_(std::max<std::size_t>(slots, 1)), wait_(wait), rule_(rule), clock_(std::move(clock)) {}

AdmissionSlot ExportSlots::make_slot(Holders::iterator holder) {
  return AdmissionSlot([self = shared_from_this(), holder] { self->give_back(holder); });
}

asio::awaitable<AdmissionSlot> ExportSlots::take(std::shared_ptr<ReplyProgress> progress,
                                                 std::function<bool()> gone) {
  // A taker's frame may be resumed or destroyed (with its loop) after every other owner of the
  // slots has gone: it keeps them.
  const std::shared_ptr<ExportSlots> self = shared_from_this();
  const auto present = [&gone] { return !gone || !gone(); };
  // A client that has left gets no slot: all an export would read for it is thrown away.
  if (!present()) co_return AdmissionSlot{};
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, progress);
  Holders::iterator holder;
  {
    std::lock_guard lock(mutex_);
    if (holders_.size() < slots_ && waiters_.empty()) {
      holder = holders_.insert(holders_.end(), Holder{std::move(progress)});
      waiter.reset();
    } else {
      waiters_.push_back(waiter);
    }
  }
  if (!waiter) co_return make_slot(holder);
  // A taker whose client has left, or one destroyed while it waits (the run time stopping),
  // leaves the queue and passes on a slot that was handed to it.
  struct Leave {
    ExportSlots& slots;
    std::shared_ptr<Waiter> waiter;
    ~Leave() {
      if (waiter && slots.leave(*waiter)) slots.give_back(waiter->holder);
    }
  } guard{*self, waiter};
  // A slot handed over cancels this wait; the cancel is posted to this executor, so it cannot
  // come before the wait has begun.
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  if (present()) reclaim();
  for (auto now = std::chrono::steady_clock::now(); now < deadline && !granted(*waiter);
       now = std::chrono::steady_clock::now()) {
    waiter->timer.expires_after(
        std::min<std::chrono::steady_clock::duration>(deadline - now, rule_.check_every));
    (void)co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!present()) break;
    reclaim();
  }
  // A client that has left takes none, not even one handed over meanwhile.
  if (!present()) co_return AdmissionSlot{};
  guard.waiter.reset();
  // The holder of a slot handed over is in place already.
  if (!leave(*waiter)) co_return AdmissionSlot{};
  co_return make_slot(waiter->holder);
}

bool ExportSlots::granted(const Waiter& waiter) const {
  std::lock_guard lock(mutex_);
  return waiter.granted;
}

bool ExportSlots::leave(const Waiter& waiter) {
  std::lock_guard lock(mutex_);
  if (waiter.granted) return true;
  waiters_.remove_if([&](const auto& w) { return w.get() == &waiter; });
  return false;
}

void ExportSlots::give_back(Holders::iterator holder) {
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

void ExportSlots::reclaim() {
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

std::size_t ExportSlots::running() const {
  std::lock_guard lock(mutex_);
  return holders_.size();
}

std::size_t ExportSlots::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace agent_core::api
