/*
 * Runs posted jobs on detached threads started on demand up to a cap, all sharing one Shared block
 * of queue, counts and closing flag under one mutex. Each thread holds that block by shared_ptr,
 * so it outlives the owner.
 */
#include "runtime/detached_workers.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "runtime/thread_start.hpp"

namespace agent_core::runtime {

struct DetachedWorkers::Shared {
  // A zero maximum still allows one thread.
  explicit Shared(std::size_t max) : max_threads(max == 0 ? 1 : max) {}

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  const std::size_t max_threads;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool closing = false;
};

namespace {

void work(const std::shared_ptr<DetachedWorkers::Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    ++shared->idle;
    shared->wake.wait(lock, [&] { return shared->closing || !shared->queue.empty(); });
    --shared->idle;
    if (shared->closing) break;
    std::function<void()> job = std::move(shared->queue.front());
    shared->queue.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A failed job ends alone; the thread serves the next one.
    }
    job = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
  // Counted down under the lock, so post never counts a thread that has left its loop.
  --shared->threads;
}

}  // namespace

DetachedWorkers::DetachedWorkers(std::size_t max_threads)
    : shared_(std::make_shared<Shared>(max_threads)) {}

DetachedWorkers::~DetachedWorkers() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
    // Swapped out so the dropped jobs' captures are destroyed after the lock is released.
    dropped.swap(shared_->queue);
  }
  shared_->wake.notify_all();
}

bool DetachedWorkers::post(std::function<void()> job) {
  std::unique_lock lock(shared_->mutex);
  shared_->queue.push_back(std::move(job));
  // A thread is started only when queued jobs outnumber idle threads: two idle threads and two
  // queued jobs start none.
  if (shared_->idle >= shared_->queue.size() || shared_->threads >= shared_->max_threads) {
    lock.unlock();
    shared_->wake.notify_one();
    return true;
  }
  ++shared_->threads;
  try {
    start_thread([shared = shared_] { work(shared); }).detach();
  } catch (const std::system_error&) {
    // When no thread is left to take it, the job just pushed is removed; otherwise a running
    // thread will take it.
    --shared_->threads;
    if (shared_->threads == 0) {
      shared_->queue.pop_back();
      return false;
    }
  }
  lock.unlock();
  shared_->wake.notify_one();
  return true;
}

}  // namespace agent_core::runtime
