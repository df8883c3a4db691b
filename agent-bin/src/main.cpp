// Process entry of korven-core: builds the run time, runs the start-up task on the main thread
// and turns its result into the exit status (0, 1, 2 for usage errors, 101 without run time).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "cli.hpp"
#include "command_output.hpp"
#include "runtime/blocking.hpp"
#include "runtime/io_threads.hpp"
#include "runtime/processors.hpp"
#include "runtime/run_loop.hpp"
#include "startup.hpp"

namespace {

struct Runtime {
  // Declared first, so that it goes last: what `io` still holds when it goes (the accept loop)
  // may own a socket of one of these loops.
  std::unique_ptr<agent_core::runtime::IoThreads> connections;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::unique_ptr<agent_core::runtime::BlockingPool> pool;
  std::vector<std::thread> workers;
  // The daemon's stop signals, taken when its agent starts to run and kept until its run time
  // has ended, so that a second Ctrl-C while it ends (its flush, the pool's last jobs) is not
  // met by the signal's default action. Only the first one asks for the stop. Made on the
  // thread that runs the agent; read here only after the workers are joined.
  std::optional<boost::asio::signal_set> interrupts;

  void start() {
    guard.emplace(io.get_executor());
    pool = std::make_unique<agent_core::runtime::BlockingPool>();
    // One worker per processor the process may use: its affinity mask and CPU quota count.
    const unsigned count = agent_core::runtime::usable_processors();
    for (unsigned i = 0; i < count; ++i) {
      workers.emplace_back([this] { agent_core::runtime::run_reporting_failures(io); });
    }
  }

  // The daemon's connections run on loops of their own, one thread each, rather than on the
  // workers: on one shared loop every read, write and time-out of every connection takes the
  // same scheduler and timer locks. Only the daemon serves, so only it starts them.
  void start_connection_loops() {
    connections =
        std::make_unique<agent_core::runtime::IoThreads>(agent_core::runtime::usable_processors());
  }

  // Takes the signals at once; the wait is the awaitable returned.
  boost::asio::awaitable<void> take_interrupts() {
    interrupts.emplace(io, SIGINT, SIGTERM);
    return wait_interrupt(*interrupts);
  }
  static boost::asio::awaitable<void> wait_interrupt(boost::asio::signal_set& signals) {
    (void)co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // Cancels what still runs, then waits for the pool of blocking work to drain.
  void shutdown() {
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
    // Letting go of the signals restores their default action: what comes after the end of
    // the run is ignored instead. They are held back on this thread, the one left running,
    // between the two, so that one sent in that gap waits and is then dropped.
    if (interrupts) {
      sigset_t stops, before;
      sigemptyset(&stops);
      sigaddset(&stops, SIGINT);
      sigaddset(&stops, SIGTERM);
      pthread_sigmask(SIG_BLOCK, &stops, &before);
      interrupts.reset();
      std::signal(SIGINT, SIG_IGN);
      std::signal(SIGTERM, SIG_IGN);
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
  }
};

// The error's report on stderr; returns the exit status of a failure.
int report_failure(const agent_core::Error& error) {
  std::string report = error.report();
  std::fwrite(report.data(), 1, report.size(), stderr);
  return 1;
}

bool is_daemon(const std::variant<korven_core::Cli, korven_core::CliExit>& parsed) {
  const auto* cli = std::get_if<korven_core::Cli>(&parsed);
  return cli != nullptr &&
         (!cli->command || cli->command->kind == korven_core::Command::Kind::Daemon);
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
    runtime->start();
  } catch (const std::exception& e) {
    if (runtime) runtime->shutdown();
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }

  std::vector<std::string> args(argv, argv + argc);
  auto parsed = korven_core::parse_cli(args, korven_core::process_cli_env());
  // A reader that goes away (`korven-core metrics | head -1`) fails the write with EPIPE, which
  // the command reports as lost output, instead of ending the process without a word.
  if (!is_daemon(parsed)) std::signal(SIGPIPE, SIG_IGN);
  korven_core::CommandOutput output(STDOUT_FILENO);
  if (auto* exit = std::get_if<korven_core::CliExit>(&parsed)) {
    runtime->shutdown();
    output.stream() << exit->out;
    std::fwrite(exit->err.data(), 1, exit->err.size(), stderr);
    auto written = output.finish();
    if (!written.ok() && exit->status == 0) return report_failure(written.error());
    return exit->status;
  }

  if (is_daemon(parsed)) {
    // Threads of the run time like the workers, started before any step of the start-up task:
    // one that cannot start is a run time that cannot be built.
    try {
      runtime->start_connection_loops();
    } catch (const std::exception& e) {
      runtime->shutdown();
      std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
      return 101;
    }
  }

  agent_core::Result<void> result = agent_core::Ok();
  try {
    result = korven_core::run_startup(
        std::get<korven_core::Cli>(parsed), runtime->io, *runtime->pool, runtime->connections.get(),
        is_daemon(parsed) ? std::function<boost::asio::awaitable<void>()>(
                                [&r = *runtime] { return r.take_interrupts(); })
                          : nullptr,
        output.stream());
  } catch (const std::exception& e) {
    result = agent_core::Error(std::string("start-up task panicked: ") + e.what());
  }
  // A command's own failure is the one to report; lost output turns a success into a failure.
  auto written = output.finish();
  if (result.ok() && !written.ok()) result = std::move(written).error();
  runtime->shutdown();
  if (!result.ok()) return report_failure(result.error());
  return 0;
}
