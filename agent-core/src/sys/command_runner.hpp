#pragma once
// Seam for child processes (ipmitool). The production runner starts the program without a
// shell, found on the search path, with stdin from /dev/null, both pipes drained and a
// time-out after which the child is killed and reaped. A run returns only once its child is
// reaped, which a child stuck in the kernel puts off for as long as it is stuck: run it where
// that holds nothing else up.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace agent_core::sys {

struct CommandOutcome {
  bool started = false;    // false when the program could not be found or started
  bool timed_out = false;  // killed at the time-out
  int exit_status = -1;    // exit code when it exited normally, -1 otherwise
  std::string stdout_text;
  std::string stderr_text;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandOutcome run(const std::vector<std::string>& argv,
                             std::chrono::milliseconds timeout) = 0;
  // Kills the children of runs still going, for the process's stop: a child whose run has not
  // reached its time-out would otherwise outlive the agent. Their runs then end as killed.
  virtual void end_children() {}
};

// The real runner: it looks the program up in PATH itself, then starts it with posix_spawn;
// defined in sys/process_runner.cpp.
std::shared_ptr<CommandRunner> make_process_runner();

}  // namespace agent_core::sys
