#pragma once
// The slots of running exports: each holds one block file open at a time, so a fixed number
// keeps what exports take within the room the connection bound leaves. A newcomer waits a while
// for a slot; while some wait, the slowest reader below a minimum rate is cut to make room, so
// clients that read slowly cannot keep every slot.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "http/admission_slot.hpp"
#include "http/reply_progress.hpp"
#include "runtime/blocking.hpp"

namespace agent_core::api {

// Exports at once: as many as the pool for blocking work has threads, since more could not read
// at once anyway.
inline constexpr std::size_t kExportSlots = runtime::kBlockingThreads;

// Long enough for a holder that has just begun to be judged by the rule below.
inline constexpr std::chrono::milliseconds kExportSlotWait{10000};

// Who is cut for a waiting export: a holder whose client had bytes waiting for it for the whole
// of the last `window` and took them at less than `min_rate` bytes a second; the slowest first.
struct SlowHolderRule {
  double min_rate = 64 * 1024;
  std::chrono::seconds window{5};
  // How often a waiter looks for such a holder, besides when it begins to wait.
  std::chrono::milliseconds check_every{1000};
};

class ExportSlots : public std::enable_shared_from_this<ExportSlots> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static std::shared_ptr<ExportSlots> create(std::size_t slots, std::chrono::milliseconds wait,
                                             SlowHolderRule rule = {},
                                             Clock clock = std::chrono::steady_clock::now);

  // A slot, or nothing when none came free within the wait. Slots are handed on in the
  // order their takers began to wait. `progress` is where the reply's writer records its
  // delivery; a holder without one is never cut. A waiter whose client is `gone` leaves the
  // queue at its next look, so that no holder is cut for it; a client gone when a slot would be
  // handed to it gets none. Must be awaited on the connection's executor.
  boost::asio::awaitable<http::AdmissionSlot> take(
      std::shared_ptr<http::ReplyProgress> progress = nullptr, std::function<bool()> gone = {});

  std::size_t running() const;
  std::size_t waiting() const;

 private:
  struct Holder {
    std::shared_ptr<http::ReplyProgress> progress;
    bool cut = false;  // told to make room; its slot is on its way back
  };
  using Holders = std::list<Holder>;
  struct Waiter {
    Waiter(boost::asio::any_io_executor executor, std::shared_ptr<http::ReplyProgress> p)
        : timer(std::move(executor)), progress(std::move(p)) {}
    boost::asio::steady_timer timer;
    std::shared_ptr<http::ReplyProgress> progress;
    bool granted = false;
    Holders::iterator holder;  // once granted
  };

  ExportSlots(std::size_t slots, std::chrono::milliseconds wait, SlowHolderRule rule, Clock clock);
  http::AdmissionSlot make_slot(Holders::iterator holder);
  void give_back(Holders::iterator holder);
  // Takes the waiter off the queue; true when a slot had been handed to it instead.
  bool leave(const Waiter& waiter);
  bool granted(const Waiter& waiter) const;
  // Cuts the slowest holder that the rule allows, when more wait than are being cut already.
  void reclaim();

  const std::size_t slots_;
  const std::chrono::milliseconds wait_;
  const SlowHolderRule rule_;
  const Clock clock_;
  mutable std::mutex mutex_;
  Holders holders_;  // one for each slot taken
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace agent_core::api
