#include "sys/host_reads.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <unordered_set>

#include "runtime/detached_workers.hpp"
#include "text/format.hpp"

namespace agent_core::sys {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct HostReads::Shared {
  mutable std::mutex mutex;
  std::unordered_set<std::string> files_in_use;  // a worker is in each
  std::size_t unfinished = 0;
};

// One job's course, shared by its worker and its caller; every field under the shared mutex.
struct HostReads::Job {
  Job(std::shared_ptr<Shared> s, Body b) : shared(std::move(s)), body(std::move(b)) {}

  std::shared_ptr<Shared> shared;
  Body body;  // touched by the worker only
  bool started = false;
  bool ended = false;
  bool abandoned = false;   // the caller waits no more
  std::string file;         // the one the worker is in now, empty between files
  Clock::time_point since;  // its last step: handed over, taken, a file entered or left
  std::optional<Error> refused;
  std::exception_ptr failure;
  std::condition_variable ended_cv;
  std::function<void()> tell;  // wakes a waiting coroutine; dropped when it stops waiting
};

namespace {

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct FileInUse {
  std::string path;
};
struct CallerGone {};

// The reader a job is given: it tells the job's course which file the worker is in.
class WatchedReader final : public FileReader {
 public:
  explicit WatchedReader(HostReads::Job& job) : job_(job) {}

 protected:
  void entering(const std::string& path) override {
    std::lock_guard lock(job_.shared->mutex);
    if (job_.abandoned) throw CallerGone{};
    if (!job_.shared->files_in_use.insert(path).second) throw FileInUse{path};
    job_.file = path;
    job_.since = Clock::now();
  }
  void left() override {
    std::lock_guard lock(job_.shared->mutex);
    job_.shared->files_in_use.erase(job_.file);
    job_.file.clear();
    job_.since = Clock::now();
  }

 private:
  HostReads::Job& job_;
};

void work(const std::shared_ptr<HostReads::Job>& job) {
  {
    std::lock_guard lock(job->shared->mutex);
    job->started = true;
    job->since = Clock::now();
  }
  std::optional<Error> refused;
  std::exception_ptr failure;
  try {
    WatchedReader files(*job);
    job->body(files);
  } catch (const FileInUse& in_use) {
    refused = Error("reading " + format::escape_for_log(in_use.path) +
                    ": an earlier read of it has not returned");
  } catch (const CallerGone&) {
  } catch (...) {
    failure = std::current_exception();
  }
  job->body = nullptr;  // its captures go before the caller may look
  std::lock_guard lock(job->shared->mutex);
  job->ended = true;
  job->refused = std::move(refused);
  job->failure = failure;
  --job->shared->unfinished;
  job->ended_cv.notify_all();
  if (job->tell) job->tell();
}

// Under the shared mutex: the file that kept the worker past the deadline, as the caller's
// error. The file stays refused to others until the worker leaves it.
Error late(const HostReads::Job& job, std::chrono::milliseconds deadline) {
  const std::string within = " within " + std::to_string(deadline.count()) + " ms";
  if (!job.started) return Error("reading host files: no worker took the job" + within);
  if (job.file.empty()) return Error("reading host files: no answer" + within);
  return Error("reading " + format::escape_for_log(job.file) + ": no answer" + within);
}

// Under the shared mutex, once the job has ended.
Result<void> outcome(HostReads::Job& job) {
  if (job.failure) std::rethrow_exception(job.failure);
  if (job.refused) return std::move(*job.refused);
  return Ok();
}

}  // namespace

HostReads::HostReads(std::chrono::milliseconds deadline)
    : deadline_(deadline),
      shared_(std::make_shared<Shared>()),
      workers_(std::make_unique<runtime::DetachedWorkers>(kMaxWorkers)) {}

HostReads::~HostReads() = default;

std::size_t HostReads::unfinished() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->unfinished;
}

std::optional<Error> HostReads::hand_over(const std::shared_ptr<Job>& job) {
  {
    std::lock_guard lock(shared_->mutex);
    // Only files that never return keep workers this long: past the cap, no more are risked.
    if (shared_->unfinished >= kMaxWorkers)
      return Error("reading host files: every worker is held by a read that has not returned");
    ++shared_->unfinished;
    job->since = Clock::now();
  }
  if (workers_->post([job] { work(job); })) return std::nullopt;
  std::lock_guard lock(shared_->mutex);
  --shared_->unfinished;
  return Error("reading host files: no thread could be started");
}

asio::awaitable<Result<void>> HostReads::run_body(Body body) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(executor, 1);
  auto job = std::make_shared<Job>(shared_, std::move(body));
  // The channel is touched only on its executor: a run time being destroyed takes its waiters
  // without the channel's lock. A worker tells only a caller that still waits, whose run time
  // then still exists to take the post; one shutting down drops it unrun.
  job->tell = [executor, channel = std::weak_ptr<Channel>(channel)] {
    asio::post(executor, [channel] {
      if (auto ch = channel.lock()) ch->try_send(boost::system::error_code{});
    });
  };
  if (auto refused = hand_over(job)) co_return std::move(*refused);
  // However this wait ends (even destroyed with the run time), the worker tells no one after.
  struct StopWaiting {
    std::shared_ptr<Job> job;
    ~StopWaiting() {
      std::lock_guard lock(job->shared->mutex);
      job->abandoned = true;
      job->tell = nullptr;  // a worker held in a file may keep the job past the run time
    }
  } stop{job};

  for (;;) {
    Clock::time_point until;
    std::optional<Error> overdue;
    {
      std::lock_guard lock(shared_->mutex);
      if (job->ended) co_return outcome(*job);
      // The deadline counts from the worker's last step, so only a file that keeps it fails.
      until = job->since + deadline_;
      if (Clock::now() >= until) overdue = late(*job, deadline_);
    }
    if (overdue) co_return std::move(*overdue);
    asio::steady_timer timer(executor, until);
    // as_tuple: the loser's cancellation arrives as an error code, not a thrown exception.
    co_await (channel->async_receive(asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
}

Result<void> HostReads::run_body_now(Body body) {
  auto job = std::make_shared<Job>(shared_, std::move(body));
  if (auto refused = hand_over(job)) return std::move(*refused);
  std::unique_lock lock(shared_->mutex);
  while (!job->ended) {
    const Clock::time_point until = job->since + deadline_;
    if (Clock::now() >= until) {
      job->abandoned = true;
      return late(*job, deadline_);
    }
    job->ended_cv.wait_until(lock, until);
  }
  return outcome(*job);
}

}  // namespace agent_core::sys
