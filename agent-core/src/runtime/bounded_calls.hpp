#pragma once
// Calls into outside code that can block for ever (a file of a stuck sensor bus, a mount that
// does not answer, a wedged GPU driver, a child stuck in the kernel), made on detached threads of
// their own, each call with a deadline. The caller waits for a call only until its deadline, then
// goes on with an error that names it; the thread left in it is never waited for. While a call
// on a key (a file, a mount, a library) has not returned, every other call on that key is refused
// at once, so one key never holds more than one thread.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace agent_core::runtime {

class DetachedWorkers;

// One outside call as a job announces it.
struct OutsideCall {
  std::string key;           // what the call holds until it returns
  std::string what;          // how errors name it: "reading /proc/stat"
  std::string_view earlier;  // how a refusal names the call still out: "an earlier read of it"
  // Gives back what the job took (a free, a close): made also for a job whose caller has gone,
  // so that it leaves nothing behind; still refused while its key is held.
  bool releases = false;
};

// Handed to a job: it announces each outside call before making it and says when it returned.
class CallWatch {
 public:
  virtual ~CallWatch() = default;
  // Throws to refuse the call (its key is held, or nobody waits for the job any more); the job
  // then ends with that, as far as the caller is concerned.
  virtual void entering(OutsideCall call) = 0;
  virtual void left() = 0;
  // Whether the caller waits for the job no more. Asked after a call has left, it tells a call
  // that came back past its deadline, whose caller has gone on with the error: what the call
  // returned is then not the caller's to use.
  virtual bool given_up() const = 0;
};

// Announces `call` to `watch` at its making and says it returned at its end, however the call
// ends (a throw included). A refused call throws from the making, so it never leaves.
class EnteredCall {
 public:
  EnteredCall(CallWatch& watch, OutsideCall call) : watch_(watch) {
    watch_.entering(std::move(call));
  }
  ~EnteredCall() { watch_.left(); }
  EnteredCall(const EnteredCall&) = delete;
  EnteredCall& operator=(const EnteredCall&) = delete;

 private:
  CallWatch& watch_;
};

// The deadline's arithmetic, on its own so that its length is checked where it is decided.
struct CallDeadline {
  std::chrono::milliseconds length;
  using TimePoint = std::chrono::steady_clock::time_point;
  // A call's deadline counts from its worker's last step: handed over, an item taken, a call
  // entered or left. So only a call that keeps its worker fails, never a long job of quick calls.
  TimePoint until(TimePoint last_step) const { return last_step + length; }
  bool passed(TimePoint last_step, TimePoint now) const { return now >= until(last_step); }
};

struct BoundedCallsOptions {
  std::chrono::milliseconds deadline{1000};
  // Workers left in calls past their deadline (each stuck key keeps one): once this many are,
  // no worker is started until one comes back. A batch's workers already running may each still
  // be left, so at most this plus `parallel` stay out.
  std::size_t max_workers = 16;
  // Workers one batch of items runs on at once.
  std::size_t parallel = 4;
  // How errors name the work as a whole ("reading host files") and what holds a worker ("a
  // read").
  std::string work = "calling outside code";
  std::string held = "a call";
  // When set, a worker left in a call past its deadline counts against its key alone, not
  // against max_workers: a key holds one worker at most, so such workers are no more than the
  // keys stuck (the mounts a host lists, say), and however many are stuck, a call on a key that
  // answers still finds a worker.
  bool late_calls_held_by_key = false;
};

class BoundedCalls {
 public:
  explicit BoundedCalls(BoundedCallsOptions options = {});
  // Never waits for a worker.
  ~BoundedCalls();
  BoundedCalls(const BoundedCalls&) = delete;
  BoundedCalls& operator=(const BoundedCalls&) = delete;

  // Runs job(CallWatch&) on a worker and resumes the caller on its own executor with the job's
  // value, or with an error naming the call that kept the worker past the deadline, or at once
  // the call whose key another worker still holds. The job owns or shares everything it touches:
  // it may go on after the caller has stopped waiting (it is refused its next call then). Its
  // exception reaches the caller. The caller's executor must be serialized (a strand, or an
  // io_context run by one thread): the wait's channel and timer are touched from it alone.
  template <class F>
  boost::asio::awaitable<Result<std::invoke_result_t<F&, CallWatch&>>> run(F job);

  // The same, waited for on the calling thread: for the start, before any run time exists.
  template <class F>
  Result<std::invoke_result_t<F&, CallWatch&>> run_now(F job);

  // Runs item(i, CallWatch&) for each i below count, up to `parallel` at once, each with its own
  // deadline and its own outcome: an item whose call does not return fails alone, and the items
  // after it go on on another worker, so a stuck item costs only itself.
  template <class F>
  boost::asio::awaitable<std::vector<Result<std::invoke_result_t<F&, std::size_t, CallWatch&>>>>
  run_each(std::size_t count, F item);

  // The error a job entering `call` now would be refused with, while a call on its key has not
  // returned; nothing when the key is free. For a caller whose job opens with that call, to be
  // refused without a worker: starting one can wait on what holds the key (a library's open
  // holds the loader's lock, which every thread's start takes).
  std::optional<Error> refusal(const OutsideCall& call) const;

  // Workers that have not ended, those held in a call among them.
  std::size_t unfinished() const;
  const BoundedCallsOptions& options() const { return options_; }

  struct Shared;
  struct Batch;

 private:
  using Body = std::function<void(std::size_t, CallWatch&)>;
  boost::asio::awaitable<std::vector<Result<void>>> run_bodies(std::size_t count, Body body);
  std::vector<Result<void>> run_bodies_now(std::size_t count, Body body);

  BoundedCallsOptions options_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<DetachedWorkers> workers_;
};

namespace detail {

// Where a job's values are left for the caller to take once the job has ended.
template <class R>
using Values = std::shared_ptr<std::vector<std::optional<R>>>;

template <class R>
Values<R> values_for(std::size_t count) {
  return std::make_shared<std::vector<std::optional<R>>>(count);
}

}  // namespace detail

template <class F>
boost::asio::awaitable<Result<std::invoke_result_t<F&, CallWatch&>>> BoundedCalls::run(F job) {
  using R = std::invoke_result_t<F&, CallWatch&>;
  auto values = detail::values_for<R>(1);
  Body body = [job = std::move(job), values](std::size_t, CallWatch& watch) mutable {
    (*values)[0].emplace(job(watch));
  };
  std::vector<Result<void>> ended = co_await run_bodies(1, std::move(body));
  if (!ended[0].ok()) co_return std::move(ended[0]).error();
  co_return std::move(*(*values)[0]);
}

template <class F>
Result<std::invoke_result_t<F&, CallWatch&>> BoundedCalls::run_now(F job) {
  using R = std::invoke_result_t<F&, CallWatch&>;
  auto values = detail::values_for<R>(1);
  Body body = [job = std::move(job), values](std::size_t, CallWatch& watch) mutable {
    (*values)[0].emplace(job(watch));
  };
  std::vector<Result<void>> ended = run_bodies_now(1, std::move(body));
  if (!ended[0].ok()) return std::move(ended[0]).error();
  return std::move(*(*values)[0]);
}

template <class F>
boost::asio::awaitable<std::vector<Result<std::invoke_result_t<F&, std::size_t, CallWatch&>>>>
BoundedCalls::run_each(std::size_t count, F item) {
  using R = std::invoke_result_t<F&, std::size_t, CallWatch&>;
  auto values = detail::values_for<R>(count);
  // Shared by the workers of the batch, which may run items of it at once.
  auto shared_item = std::make_shared<F>(std::move(item));
  Body body = [shared_item, values](std::size_t i, CallWatch& watch) {
    (*values)[i].emplace((*shared_item)(i, watch));
  };
  std::vector<Result<void>> ended = co_await run_bodies(count, std::move(body));
  std::vector<Result<R>> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (ended[i].ok())
      out.emplace_back(std::move(*(*values)[i]));
    else
      out.emplace_back(std::move(ended[i]).error());
  }
  co_return out;
}

}  // namespace agent_core::runtime
