#include "entry.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <variant>

#include <unistd.h>

#include "base/env_lookup.hpp"
#include "cli.hpp"
#include "command_output.hpp"
#include "process_runtime.hpp"
#include "startup.hpp"

namespace korven_core {

namespace {

// The error's report on stderr; returns the exit status of a failure.
int report_failure(const agent_core::Error& error) {
  std::string report = error.report();
  std::fwrite(report.data(), 1, report.size(), stderr);
  return 1;
}

int runtime_failed(const std::exception& e) {
  std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
  return 101;
}

bool is_daemon(const std::variant<Cli, CliExit>& parsed) {
  const auto* cli = std::get_if<Cli>(&parsed);
  return cli != nullptr && (!cli->command || cli->command->kind == Command::Kind::Daemon);
}

}  // namespace

int run_process(const std::vector<std::string>& args,
                const agent_core::runtime::ThreadStart& thread_start) {
  std::unique_ptr<ProcessRuntime> runtime;
  try {
    runtime = std::make_unique<ProcessRuntime>(thread_start);
    runtime->start();
  } catch (const std::exception& e) {
    if (runtime) runtime->shutdown();
    return runtime_failed(e);
  }

  auto parsed = parse_cli(args, agent_core::process_env());
  // A reader that goes away (`korven-core metrics | head -1`) fails the write with EPIPE, which
  // the command reports as lost output, instead of ending the process without a word.
  if (!is_daemon(parsed)) std::signal(SIGPIPE, SIG_IGN);
  CommandOutput output(STDOUT_FILENO);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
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
      return runtime_failed(e);
    }
  }

  agent_core::Result<void> result = agent_core::Ok();
  try {
    result =
        run_startup(std::get<Cli>(parsed), runtime->io, *runtime->pool, runtime->connections.get(),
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

}  // namespace korven_core
