#include "process_runtime.hpp"

#include <csignal>

#include "runtime/processors.hpp"
#include "runtime/run_loop.hpp"
#include "runtime/stop_signal_wait.hpp"
#include "runtime/stop_signals.hpp"

namespace korven_core {

void ProcessRuntime::start() {
  guard.emplace(io.get_executor());
  pool = std::make_unique<agent_core::runtime::BlockingPool>(agent_core::runtime::kBlockingThreads,
                                                             thread_start);
  // One worker per processor the process may use: its affinity mask and CPU quota count.
  processors = agent_core::runtime::usable_processors();
  for (unsigned i = 0; i < processors; ++i) {
    workers.push_back(thread_start([this] { agent_core::runtime::run_reporting_failures(io); }));
  }
}

void ProcessRuntime::start_connection_loops() {
  connections = std::make_unique<agent_core::runtime::IoThreads>(processors, thread_start);
}

boost::asio::awaitable<void> ProcessRuntime::take_interrupts() {
  return agent_core::runtime::take_stop_signals(interrupts, io.get_executor());
}

void ProcessRuntime::shutdown() {
  guard.reset();
  io.stop();
  for (std::thread& t : workers) {
    if (t.joinable()) t.join();
  }
  workers.clear();
  // After the workers, so that nothing accepts a connection any more; before the pool drains,
  // whose jobs may still post their end to a connection's loop (kept, stopped, until then).
  if (connections) connections->stop();
  if (pool) pool->join();
  // Letting go of the signals restores their default action: what comes after the end of the
  // run is ignored instead. This thread is the only one that takes them (every other thread
  // the process started blocks them from its start, the detached ones still running included),
  // so while it holds them back between the two, one sent in that gap waits and is then
  // dropped.
  if (interrupts) {
    agent_core::runtime::StopSignalsHeld held;
    interrupts.reset();
    for (int stop : agent_core::kStopSignals) std::signal(stop, SIG_IGN);
  }
}

}  // namespace korven_core
