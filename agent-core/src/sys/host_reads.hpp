#pragma once
// Reads of host files on threads of their own, each file with a deadline. A file of /proc or
// /sys can block its reader for ever (a stuck sensor bus, a FIFO): the caller waits for a file
// only until its deadline, then goes on with an error that names it, and the worker left in it
// is never waited for. While a worker is in a file, every other reader is refused that file at
// once, so one file never holds more than one worker.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "sys/file_reader.hpp"

namespace agent_core::runtime {
class DetachedWorkers;
}

namespace agent_core::sys {

class HostReads {
 public:
  // How long one file may keep its reader.
  static constexpr std::chrono::milliseconds kDeadline{1000};
  // Jobs unfinished at once at most, and so workers: each file that never returned keeps one.
  // Above the reads the collectors make at once (the power collector alone makes three), each
  // of which keeps at most one worker: with all of them stuck, a reader is still told its file.
  static constexpr std::size_t kMaxWorkers = 16;

  explicit HostReads(std::chrono::milliseconds deadline = kDeadline);
  // Never waits for a worker.
  ~HostReads();
  HostReads(const HostReads&) = delete;
  HostReads& operator=(const HostReads&) = delete;

  // Runs job(FileReader&) on a worker and resumes the caller on its own executor with the
  // job's value, or with an error naming the file that kept the worker past the deadline, or
  // at once the file another worker is still in. The job reaches files only through the reader
  // it is given, and owns or shares everything it touches: it may go on after the caller has
  // stopped waiting (it is refused its next file then). Its exception reaches the caller.
  template <class F>
  boost::asio::awaitable<Result<std::invoke_result_t<F&, FileReader&>>> run(F job);

  // The same, waited for on the calling thread: for the start, before any run time exists.
  template <class F>
  Result<std::invoke_result_t<F&, FileReader&>> run_now(F job);

  // Jobs handed to a worker that have not ended, those held in a file among them.
  std::size_t unfinished() const;

  struct Shared;
  struct Job;

 private:
  using Body = std::function<void(FileReader&)>;
  boost::asio::awaitable<Result<void>> run_body(Body body);
  Result<void> run_body_now(Body body);
  std::optional<Error> hand_over(const std::shared_ptr<Job>& job);

  std::chrono::milliseconds deadline_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<runtime::DetachedWorkers> workers_;
};

namespace detail {

// The job as a body that leaves its value where the caller finds it once the job has ended.
template <class F, class R = std::invoke_result_t<F&, FileReader&>>
std::function<void(FileReader&)> keeping_value(F job, std::shared_ptr<std::optional<R>> value) {
  return [job = std::move(job), value = std::move(value)](FileReader& files) mutable {
    value->emplace(job(files));
  };
}

}  // namespace detail

template <class F>
boost::asio::awaitable<Result<std::invoke_result_t<F&, FileReader&>>> HostReads::run(F job) {
  using R = std::invoke_result_t<F&, FileReader&>;
  auto value = std::make_shared<std::optional<R>>();
  Body body = detail::keeping_value(std::move(job), value);
  Result<void> ended = co_await run_body(std::move(body));
  if (!ended.ok()) co_return std::move(ended).error();
  co_return std::move(**value);
}

template <class F>
Result<std::invoke_result_t<F&, FileReader&>> HostReads::run_now(F job) {
  using R = std::invoke_result_t<F&, FileReader&>;
  auto value = std::make_shared<std::optional<R>>();
  Result<void> ended = run_body_now(detail::keeping_value(std::move(job), value));
  if (!ended.ok()) return std::move(ended).error();
  return std::move(**value);
}

// On the host reads when there are some, inline otherwise (collectors built without them in
// tests).
template <class F>
boost::asio::awaitable<Result<std::invoke_result_t<F&, FileReader&>>> run_reads(HostReads* reads,
                                                                                F job) {
  if (reads == nullptr) {
    FileReader files;
    co_return job(files);
  }
  co_return co_await reads->run(std::move(job));
}

}  // namespace agent_core::sys
