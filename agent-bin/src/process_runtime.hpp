#pragma once
// The executable's run time: the shared loop and its workers, the pool for blocking work, the
// daemon's connection loops and the daemon's stop signals, and how they end. Every thread of it
// starts through one ThreadStart, so it has the stop signals blocked: the thread that builds
// the run time is the one that takes them.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/blocking.hpp"
#include "runtime/io_threads.hpp"
#include "runtime/thread_start.hpp"

namespace korven_core {

struct ProcessRuntime {
  explicit ProcessRuntime(
      agent_core::runtime::ThreadStart thread_start = agent_core::runtime::start_thread)
      : thread_start(std::move(thread_start)) {}
  ProcessRuntime(const ProcessRuntime&) = delete;
  ProcessRuntime& operator=(const ProcessRuntime&) = delete;
  ~ProcessRuntime() { shutdown(); }

  // How every thread below is started.
  agent_core::runtime::ThreadStart thread_start;
  // Declared before `io`, so that it goes after it: what `io` still holds when it goes (the
  // accept loop) may own a socket of one of these loops.
  std::unique_ptr<agent_core::runtime::IoThreads> connections;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::unique_ptr<agent_core::runtime::BlockingPool> pool;
  std::vector<std::thread> workers;
  // The processors the process may use, counted once by start(): the quota's files are read
  // once, so one that never answers costs the start a single deadline.
  unsigned processors = 1;
  // The daemon's stop signals, taken when its agent starts to run and kept until its run time
  // has ended, so that a second Ctrl-C while it ends (its flush, the pool's last jobs) is not
  // met by the signal's default action. Only the first one asks for the stop. Made on the
  // thread that runs the agent; read here only after the workers are joined.
  std::optional<boost::asio::signal_set> interrupts;

  // The pool and one worker of `io` per processor the process may use. Throws when a thread
  // cannot start.
  void start();
  // The daemon's connections run on loops of their own, one thread each, rather than on the
  // workers: on one shared loop every read, write and time-out of every connection takes the
  // same scheduler and timer locks. Only the daemon serves, so only it starts them, after
  // start(): one loop per processor it counted.
  void start_connection_loops();
  // Takes the stop signals at once; the wait is the awaitable returned.
  boost::asio::awaitable<void> take_interrupts();
  // Cancels what still runs, waits for the pool of blocking work to drain, then lets go of the
  // stop signals. Called again, it does nothing more.
  void shutdown();
};

}  // namespace korven_core
