#include "runtime/bounded_calls.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "runtime/detached_workers.hpp"

namespace agent_core::runtime {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct BoundedCalls::Shared {
  mutable std::mutex mutex;
  std::unordered_set<std::string> keys_in_use;  // a worker is in a call on each
  std::size_t unfinished = 0;
  std::size_t given_up = 0;  // workers left in a call past its deadline, not yet back
  // Of those, the ones late in a call that count against their key alone.
  std::size_t held_by_key = 0;
  // Workers left past a deadline that count against max_workers.
  std::size_t counted() const { return given_up - held_by_key; }
};

namespace {

// One worker's course through a batch; every field under the shared mutex.
struct Worker {
  bool started = false;
  bool given_up = false;            // late: the caller waits for it no more
  std::optional<std::size_t> item;  // the item it runs now
  std::optional<OutsideCall> call;  // the call it is in now
  Clock::time_point since;          // its last step
  bool held_by_key = false;         // late in its call, counted against its key alone
};

// Under the shared mutex: a worker that counted against its key alone counts against the bound
// again, once it has left its call or ended.
void count_against_bound(BoundedCalls::Shared& shared, Worker& worker) {
  if (!worker.held_by_key) return;
  worker.held_by_key = false;
  --shared.held_by_key;
}

// How an item ended; under the shared mutex.
struct ItemOutcome {
  bool settled = false;
  std::optional<Error> error;
  std::exception_ptr failure;
};

struct KeyHeld {
  OutsideCall call;
};
struct Abandoned {};

// A call refused while another call on its key has not returned.
Error held_error(const OutsideCall& call) {
  return Error(call.what + ": " + std::string(call.earlier) + " has not returned");
}

}  // namespace

// One run's items and workers, shared by its workers and its caller; under the shared mutex.
struct BoundedCalls::Batch {
  Batch(std::shared_ptr<Shared> s, Body b, std::size_t count)
      : shared(std::move(s)), body(std::move(b)), items(count) {}

  std::shared_ptr<Shared> shared;
  const Body body;
  std::vector<ItemOutcome> items;
  std::size_t next = 0;                          // the next item to take
  std::size_t settled = 0;                       // items with their outcome
  bool abandoned = false;                        // the caller waits no more
  std::vector<std::shared_ptr<Worker>> workers;  // those the caller still waits for
  std::condition_variable changed;
  std::function<void()> tell;  // wakes a waiting coroutine; dropped when it stops waiting

  void settle(std::size_t i, std::optional<Error> error, std::exception_ptr failure) {
    ItemOutcome& item = items[i];
    if (item.settled) return;
    item.settled = true;
    item.error = std::move(error);
    item.failure = failure;
    ++settled;
  }
  bool done() const { return settled == items.size(); }
  void wake() {
    changed.notify_all();
    if (tell) tell();
  }
};

namespace {

using Batch = BoundedCalls::Batch;

// The watch a worker's items are given: it tells the batch which call the worker is in.
class WorkerWatch final : public CallWatch {
 public:
  WorkerWatch(Batch& batch, Worker& worker) : batch_(batch), worker_(worker) {}

  void entering(OutsideCall call) override {
    std::lock_guard lock(batch_.shared->mutex);
    if (!call.releases && (batch_.abandoned || worker_.given_up)) throw Abandoned{};
    if (!batch_.shared->keys_in_use.insert(call.key).second) throw KeyHeld{std::move(call)};
    worker_.call = std::move(call);
    worker_.since = Clock::now();
  }
  void left() override {
    std::lock_guard lock(batch_.shared->mutex);
    if (worker_.call) batch_.shared->keys_in_use.erase(worker_.call->key);
    worker_.call.reset();
    count_against_bound(*batch_.shared, worker_);
    worker_.since = Clock::now();
  }
  // Under the same mutex as the caller's verdict, which comes either before left() (given up)
  // or after it (the worker's last step is then fresh, so not late).
  bool given_up() const override {
    std::lock_guard lock(batch_.shared->mutex);
    return batch_.abandoned || worker_.given_up;
  }

 private:
  Batch& batch_;
  Worker& worker_;
};

void work(const std::shared_ptr<Batch>& batch, const std::shared_ptr<Worker>& worker) {
  std::unique_lock lock(batch->shared->mutex);
  worker->started = true;
  worker->since = Clock::now();
  while (!batch->abandoned && !worker->given_up && batch->next < batch->items.size()) {
    const std::size_t i = batch->next++;
    worker->item = i;
    worker->since = Clock::now();
    lock.unlock();
    std::optional<Error> refused;
    std::exception_ptr failure;
    bool gone = false;
    try {
      WorkerWatch watch(*batch, *worker);
      batch->body(i, watch);
    } catch (const KeyHeld& held) {
      refused = held_error(held.call);
    } catch (const Abandoned&) {
      gone = true;
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    worker->item.reset();
    if (gone || worker->given_up) break;
    batch->settle(i, std::move(refused), failure);
    batch->wake();
  }
  count_against_bound(*batch->shared, *worker);
  --batch->shared->unfinished;
  if (worker->given_up) --batch->shared->given_up;
  // Not waited for any more: the batch's list keeps only those the caller still watches.
  std::erase(batch->workers, worker);
  batch->wake();
}

// The caller's error for an item whose worker is past its deadline.
Error late(const Worker& worker, const BoundedCallsOptions& options) {
  const std::string within = " within " + std::to_string(options.deadline.count()) + " ms";
  if (!worker.started) return Error(options.work + ": no worker took the job" + within);
  if (!worker.call) return Error(options.work + ": no answer" + within);
  return Error(worker.call->what + ": no answer" + within);
}

}  // namespace

BoundedCalls::BoundedCalls(BoundedCallsOptions options)
    : options_(std::move(options)),
      shared_(std::make_shared<Shared>()),
      // Room for the stuck ones and the few each of several batches at once runs on; workers
      // held by their keys are bounded by the keys.
      workers_(std::make_unique<DetachedWorkers>(
          options_.late_calls_held_by_key
              ? std::numeric_limits<std::size_t>::max()
              : options_.max_workers + 4 * std::max<std::size_t>(options_.parallel, 1))) {
  if (options_.parallel == 0) options_.parallel = 1;
}

BoundedCalls::~BoundedCalls() = default;

std::optional<Error> BoundedCalls::refusal(const OutsideCall& call) const {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->keys_in_use.contains(call.key)) return std::nullopt;
  return held_error(call);
}

std::size_t BoundedCalls::unfinished() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->unfinished;
}

namespace {

// Under the shared mutex: the workers the batch should have running, as many as it may have
// and items are left for, within the bound of workers out at once. Returns those to start.
std::vector<std::shared_ptr<Worker>> workers_wanted(Batch& batch, BoundedCalls::Shared& shared,
                                                    const BoundedCallsOptions& options) {
  std::vector<std::shared_ptr<Worker>> wanted;
  const std::size_t left = batch.items.size() - batch.next;
  std::size_t running = 0;
  for (const auto& w : batch.workers)
    if (!w->given_up) ++running;
  while (running + wanted.size() < std::min(options.parallel, left)) {
    // Only workers that never came back are bounded: the few a batch runs on come back, and a
    // stuck key keeps at most one, so calls that do answer are made however many are stuck.
    if (shared.counted() >= options.max_workers) break;
    ++shared.unfinished;
    auto worker = std::make_shared<Worker>();
    worker->since = Clock::now();
    batch.workers.push_back(worker);
    wanted.push_back(std::move(worker));
  }
  return wanted;
}

// Under the shared mutex: settles what is late, and, where no worker is left to take the
// remaining items, each of them with the bound's error. Returns the earliest deadline still
// ahead.
std::optional<Clock::time_point> settle_late(Batch& batch, BoundedCalls::Shared& shared,
                                             const BoundedCallsOptions& options,
                                             Clock::time_point now) {
  const CallDeadline deadline{options.deadline};
  std::optional<Clock::time_point> earliest;
  for (const auto& worker : batch.workers) {
    if (worker->given_up) continue;
    if (deadline.passed(worker->since, now)) {
      worker->given_up = true;
      ++shared.given_up;
      if (options.late_calls_held_by_key && worker->call) {
        worker->held_by_key = true;
        ++shared.held_by_key;
      }
      // Late before taking an item: the next one waits for it, and has its error.
      const std::size_t i = worker->item ? *worker->item : batch.next++;
      if (i < batch.items.size()) batch.settle(i, late(*worker, options), nullptr);
      continue;
    }
    const auto until = deadline.until(worker->since);
    if (!earliest || until < *earliest) earliest = until;
  }
  return earliest;
}

// Under the shared mutex, once no worker runs for the batch and none can be started.
void settle_unserved(Batch& batch, const BoundedCallsOptions& options) {
  while (batch.next < batch.items.size()) {
    batch.settle(batch.next++,
                 Error(options.work + ": every worker is held by " + options.held +
                       " that has not returned"),
                 nullptr);
  }
}

bool any_running(const Batch& batch) {
  for (const auto& w : batch.workers)
    if (!w->given_up) return true;
  return false;
}

std::vector<Result<void>> outcomes(Batch& batch) {
  std::vector<Result<void>> out;
  out.reserve(batch.items.size());
  for (ItemOutcome& item : batch.items) {
    if (item.failure) std::rethrow_exception(item.failure);
    if (item.error)
      out.emplace_back(std::move(*item.error));
    else
      out.emplace_back();
  }
  return out;
}

// However the wait ends (even destroyed with the run time), the workers tell no one after and
// take no further item.
struct StopWaiting {
  std::shared_ptr<Batch> batch;
  ~StopWaiting() {
    std::lock_guard lock(batch->shared->mutex);
    batch->abandoned = true;
    batch->tell = nullptr;  // a worker held in a call may keep the batch past the run time
  }
};

}  // namespace

asio::awaitable<std::vector<Result<void>>> BoundedCalls::run_bodies(std::size_t count, Body body) {
  using namespace asio::experimental::awaitable_operators;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(executor, 1);
  auto batch = std::make_shared<Batch>(shared_, std::move(body), count);
  // The channel is touched only on its executor: a run time being destroyed takes its waiters
  // without the channel's lock. A worker tells only a caller that still waits, whose run time
  // then still exists to take the post; one shutting down drops it unrun.
  batch->tell = [executor, channel = std::weak_ptr<Channel>(channel)] {
    asio::post(executor, [channel] {
      if (auto ch = channel.lock()) ch->try_send(boost::system::error_code{});
    });
  };
  StopWaiting stop{batch};
  for (;;) {
    std::vector<std::shared_ptr<Worker>> start;
    std::optional<Clock::time_point> until;
    {
      std::lock_guard lock(shared_->mutex);
      until = settle_late(*batch, *shared_, options_, Clock::now());
      if (!batch->done()) start = workers_wanted(*batch, *shared_, options_);
      if (start.empty() && !any_running(*batch)) settle_unserved(*batch, options_);
      // Once every worker it waits for has gone too: what stays out is only what is stuck.
      if (batch->done() && !any_running(*batch)) co_return outcomes(*batch);
    }
    for (const auto& worker : start) {
      if (workers_->post([batch, worker] { work(batch, worker); })) continue;
      std::lock_guard lock(shared_->mutex);
      --shared_->unfinished;
      std::erase(batch->workers, worker);
    }
    if (!start.empty()) continue;  // their deadlines count from now
    asio::steady_timer timer(executor, until.value_or(Clock::now()));
    // as_tuple: the loser's cancellation arrives as an error code, not a thrown exception.
    co_await (channel->async_receive(asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
}

std::vector<Result<void>> BoundedCalls::run_bodies_now(std::size_t count, Body body) {
  auto batch = std::make_shared<Batch>(shared_, std::move(body), count);
  StopWaiting stop{batch};
  std::unique_lock lock(shared_->mutex);
  for (;;) {
    const auto until = settle_late(*batch, *shared_, options_, Clock::now());
    std::vector<std::shared_ptr<Worker>> start;
    if (!batch->done()) start = workers_wanted(*batch, *shared_, options_);
    if (start.empty() && !any_running(*batch)) settle_unserved(*batch, options_);
    if (batch->done() && !any_running(*batch)) return outcomes(*batch);
    if (!start.empty()) {
      lock.unlock();
      for (const auto& worker : start) {
        if (workers_->post([batch, worker] { work(batch, worker); })) continue;
        std::lock_guard relock(shared_->mutex);
        --shared_->unfinished;
        std::erase(batch->workers, worker);
      }
      lock.lock();
      continue;
    }
    batch->changed.wait_until(lock, until.value_or(Clock::now()));
  }
}

}  // namespace agent_core::runtime
