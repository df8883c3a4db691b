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
#include <vector>

#include "base/result.hpp"
#include "runtime/bounded_calls.hpp"
#include "sys/file_reader.hpp"

namespace agent_core::runtime {

class HostReads {
 public:
  // How long one file may keep its reader.
  static constexpr std::chrono::milliseconds kDeadline{1000};
  // Workers left in files that never returned at most (one each). Each collector has its own
  // reads, so a chip of stuck sensors holds only its own collector's workers, and the files of
  // that collector that do answer are still read.
  static constexpr std::size_t kMaxWorkers = 64;

  explicit HostReads(std::chrono::milliseconds deadline = kDeadline);
  // Never waits for a worker.
  ~HostReads();
  HostReads(const HostReads&) = delete;
  HostReads& operator=(const HostReads&) = delete;

  // Runs job(sys::FileReader&) on a worker and resumes the caller on its own executor with the
  // job's value, or with an error naming the file that kept the worker past the deadline, or
  // at once the file another worker is still in. The job reaches files only through the reader
  // it is given, and owns or shares everything it touches: it may go on after the caller has
  // stopped waiting (it is refused its next file then). Its exception reaches the caller. The
  // caller's executor must be serialized (a strand, or one thread), as a collector's is.
  template <class F>
  boost::asio::awaitable<Result<std::invoke_result_t<F&, sys::FileReader&>>> run(F job);

  // The same, waited for on the calling thread: for the start, before any run time exists.
  template <class F>
  Result<std::invoke_result_t<F&, sys::FileReader&>> run_now(F job);

  // job(i, sys::FileReader&) for each i below count, each with its own outcome: a file that does
  // not answer costs only the reading it belongs to.
  template <class F>
  boost::asio::awaitable<
      std::vector<Result<std::invoke_result_t<F&, std::size_t, sys::FileReader&>>>>
  run_each(std::size_t count, F job);

  // Workers that have not ended, those held in a file among them.
  std::size_t unfinished() const { return calls_->unfinished(); }

 private:
  std::unique_ptr<BoundedCalls> calls_;
};

// The reader a job is given: it announces each file to the watch of the worker it runs on.
class WatchedReader final : public sys::FileReader {
 public:
  explicit WatchedReader(CallWatch& watch) : watch_(watch) {}

 protected:
  void entering(const std::string& path) override;
  void left() override { watch_.left(); }

 private:
  CallWatch& watch_;
};

template <class F>
boost::asio::awaitable<Result<std::invoke_result_t<F&, sys::FileReader&>>> HostReads::run(F job) {
  // Named: temporaries inside a co_await expression are mishandled by some compilers.
  auto watched = [job = std::move(job)](CallWatch& watch) mutable {
    WatchedReader files(watch);
    return job(files);
  };
  co_return co_await calls_->run(std::move(watched));
}

template <class F>
Result<std::invoke_result_t<F&, sys::FileReader&>> HostReads::run_now(F job) {
  return calls_->run_now([job = std::move(job)](CallWatch& watch) mutable {
    WatchedReader files(watch);
    return job(files);
  });
}

template <class F>
boost::asio::awaitable<std::vector<Result<std::invoke_result_t<F&, std::size_t, sys::FileReader&>>>>
HostReads::run_each(std::size_t count, F job) {
  auto watched = [job = std::move(job)](std::size_t i, CallWatch& watch) {
    WatchedReader files(watch);
    return job(i, files);
  };
  co_return co_await calls_->run_each(count, std::move(watched));
}

// On the host reads when there are some, inline otherwise (collectors built without them in
// tests).
template <class F>
boost::asio::awaitable<Result<std::invoke_result_t<F&, sys::FileReader&>>> run_reads(
    HostReads* reads, F job) {
  if (reads == nullptr) {
    sys::FileReader files;
    co_return job(files);
  }
  co_return co_await reads->run(std::move(job));
}

// The same for readings each of their own.
template <class F>
boost::asio::awaitable<std::vector<Result<std::invoke_result_t<F&, std::size_t, sys::FileReader&>>>>
run_each_reading(HostReads* reads, std::size_t count, F job) {
  if (reads == nullptr) {
    std::vector<Result<std::invoke_result_t<F&, std::size_t, sys::FileReader&>>> out;
    sys::FileReader files;
    for (std::size_t i = 0; i < count; ++i) out.emplace_back(job(i, files));
    co_return out;
  }
  co_return co_await reads->run_each(count, std::move(job));
}

}  // namespace agent_core::runtime
