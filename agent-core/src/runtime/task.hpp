#pragma once
// Spawned tasks with join handles. Each task runs on its own strand; its handle tells a normal
// return from an abnormal end (an exception escaping the task, or cancellation) and can stop
// the task at its next wait. Dropping the handle leaves the task running.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace agent_core::runtime {

// Why a task did not return normally.
struct JoinError {
  enum class Kind { Panicked, Cancelled };
  Kind kind = Kind::Panicked;
  std::string task;
  std::string message;  // the escaped exception's text; empty for a cancellation

  bool is_panic() const { return kind == Kind::Panicked; }
  bool is_cancelled() const { return kind == Kind::Cancelled; }
  // `task collection panicked with message "..."` or `task collection was cancelled`.
  std::string describe() const;
};

// The text of an exception escaping a task.
std::string describe_exception(const std::exception_ptr& e);

template <class T>
using TaskValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// What joining a task yields: its value, or why it ended abnormally.
template <class T>
using Joined = std::variant<TaskValue<T>, JoinError>;

namespace detail {

using DoneChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

template <class T>
struct TaskState {
  TaskState(boost::asio::strand<boost::asio::any_io_executor> s, std::string n)
      : strand(std::move(s)), name(std::move(n)), done(strand.get_inner_executor(), 1) {}

  void finish(Joined<T> outcome) {
    {
      std::lock_guard lock(mutex);
      result.emplace(std::move(outcome));
      finished = true;
    }
    done.try_send(boost::system::error_code{});
  }

  JoinError failure(const std::exception_ptr& e) {
    std::lock_guard lock(mutex);
    if (abort_requested) return JoinError{JoinError::Kind::Cancelled, name, {}};
    return JoinError{JoinError::Kind::Panicked, name, describe_exception(e)};
  }

  boost::asio::strand<boost::asio::any_io_executor> strand;
  std::string name;
  DoneChannel done;
  boost::asio::cancellation_signal cancel;  // touched only on the strand
  std::mutex mutex;
  bool abort_requested = false;
  bool finished = false;
  std::optional<Joined<T>> result;
};

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  // Waits for the task's end. One joiner at a time; the wait itself can be cancelled.
  boost::asio::awaitable<Joined<T>> join() {
    auto state = state_;
    co_await state->done.async_receive(boost::asio::use_awaitable);
    std::lock_guard lock(state->mutex);
    Joined<T> out = std::move(*state->result);
    state->result.reset();
    co_return out;
  }

  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

  // Stops the task at its current or next wait; it then ends as cancelled.
  void abort() {
    auto state = state_;
    {
      std::lock_guard lock(state->mutex);
      state->abort_requested = true;
    }
    boost::asio::post(state->strand,
                      [state] { state->cancel.emit(boost::asio::cancellation_type::terminal); });
  }

  bool valid() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on a new strand of `executor`. The name appears in the description of an
// abnormal end.
template <class T>
JoinHandle<T> spawn(boost::asio::any_io_executor executor, std::string name,
                    boost::asio::awaitable<T> task) {
  auto strand = boost::asio::make_strand(executor);
  auto state = std::make_shared<detail::TaskState<T>>(strand, std::move(name));
  auto slot = state->cancel.slot();
  // The value is handed over inside the task, so T need not be default-constructible.
  auto body = [](std::shared_ptr<detail::TaskState<T>> st,
                 boost::asio::awaitable<T> t) -> boost::asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      st->finish(std::monostate{});
    } else {
      T value = co_await std::move(t);
      st->finish(std::move(value));
    }
  };
  boost::asio::co_spawn(strand, body(state, std::move(task)),
                        boost::asio::bind_cancellation_slot(slot, [state](std::exception_ptr e) {
                          if (e) state->finish(state->failure(e));
                        }));
  return JoinHandle<T>(std::move(state));
}

}  // namespace agent_core::runtime
