#pragma once
// A few threads for jobs that may never return (a system call on a dead device). The threads
// are started on demand and detached: the owner never waits for them, so a job stuck in the
// kernel cannot hold up shutdown. A job must own (or share) everything it touches.
#include <cstddef>
#include <functional>
#include <memory>

namespace agent_core::runtime {

class DetachedWorkers {
 public:
  explicit DetachedWorkers(std::size_t max_threads);
  // Idle threads end; busy ones end after their job; queued jobs are dropped. Never waits.
  ~DetachedWorkers();
  DetachedWorkers(const DetachedWorkers&) = delete;
  DetachedWorkers& operator=(const DetachedWorkers&) = delete;

  // Queues the job for the next free thread, starting one while fewer than the maximum run.
  // False when no thread could be started at all (the job is then dropped).
  bool post(std::function<void()> job);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace agent_core::runtime
