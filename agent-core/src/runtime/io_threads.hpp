#pragma once
// Event loops of one thread each, for work spread over them (the server's connections). Each
// loop's queue, timers and readiness wait are its own, so their threads do not contend on one
// scheduler as the workers of a shared loop do on every operation.
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/thread_start.hpp"

namespace agent_core::runtime {

class IoThreads {
 public:
  using Executor = boost::asio::io_context::executor_type;

  // Starts `count` loops (at least one), each on its own thread, with the descriptors of its
  // readiness wait (three a loop) open from here on rather than from its first connection.
  // When a thread cannot start, those already running are stopped and joined before the
  // failure is thrown on.
  explicit IoThreads(unsigned count, const ThreadStart& start = start_thread);
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;
  // stop() then destroys what the loops still held.
  ~IoThreads();

  // The loops' executors in turn. Callable from any thread.
  Executor next();
  std::size_t size() const { return loops_.size(); }
  // Stops every loop and waits for its thread. What was still queued is dropped with the object.
  void stop();

 private:
  struct Loop {
    Loop();
    // One thread runs it: work it posts to itself skips the shared queue's lock.
    boost::asio::io_context io;
    boost::asio::executor_work_guard<Executor> guard;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace agent_core::runtime
