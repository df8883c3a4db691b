// The real command runner: posix_spawn without a shell, the program found on PATH, standard input
// from /dev/null, both output pipes drained together (so a chatty child cannot block on a full
// pipe), and a deadline after which the child's whole process group is killed and the child reaped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "base/stop_signal_list.hpp"
#include "base/unique_fd.hpp"
#include "sys/command_runner.hpp"

extern char** environ;

namespace agent_core::sys {
namespace {

// Output beyond this is read and thrown away: the child is outside input and must not be
// able to make the agent hold unbounded memory.
constexpr std::size_t kMaxCapture = 1 << 20;

using SteadyClock = std::chrono::steady_clock;

struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  SpawnAttrs() {
    actions_ok = posix_spawn_file_actions_init(&actions) == 0;
    attr_ok = posix_spawnattr_init(&attr) == 0;
  }
  ~SpawnAttrs() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

int remaining_ms(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count(), 60'000));
}

// Reads what is available on fd into out; returns false at end of file or on a hard error.
bool drain_once(int fd, std::string& out) {
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      std::size_t room = out.size() < kMaxCapture ? kMaxCapture - out.size() : 0;
      out.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;
  }
}

// The children of runs still going, each the leader of its own group. A child stays listed
// until just before it is reaped: its group id cannot be reused before that, so a kill of a
// listed group never reaches a stranger.
struct RunningChildren {
  std::mutex mutex;
  std::set<pid_t> pids;

  void add(pid_t pid) {
    std::lock_guard lock(mutex);
    pids.insert(pid);
  }
  void remove(pid_t pid) {
    std::lock_guard lock(mutex);
    pids.erase(pid);
  }
  void kill_all() {
    std::lock_guard lock(mutex);
    for (pid_t pid : pids) ::kill(-pid, SIGKILL);
  }
};

// Reaps the child, taken off the list of those running first.
void reap(pid_t pid, RunningChildren& running) {
  running.remove(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void kill_and_reap(pid_t pid, RunningChildren& running) {
  // The child leads its own process group, so this also ends anything it started (a shell
  // script's sleep would otherwise keep the pipes open).
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  reap(pid, running);
}

// The program's path as execvp would find it: names with a slash are taken as they are, others
// are looked up in PATH. Looking first means a missing command costs a few stat calls rather
// than a process creation that can only fail, on every collection of a node without it.
std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env_path = std::getenv("PATH");
  std::string_view search = env_path != nullptr ? env_path : "/bin:/usr/bin";
  for (;;) {
    std::size_t colon = search.find(':');
    std::string_view dir = search.substr(0, colon);
    std::string candidate = dir.empty() ? name : std::string(dir) + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search.remove_prefix(colon + 1);
  }
}

class ProcessRunner final : public CommandRunner {
 public:
  void end_children() override { running_->kill_all(); }

 private:
  std::shared_ptr<RunningChildren> running_ = std::make_shared<RunningChildren>();

 public:
  CommandOutcome run(const std::vector<std::string>& argv,
                     std::chrono::milliseconds timeout) override {
    // Shared with the run, which may still be going when the runner is let go.
    const std::shared_ptr<RunningChildren> running = running_;
    CommandOutcome outcome;
    if (argv.empty() || argv[0].empty()) return outcome;
    const auto deadline = SteadyClock::now() + timeout;
    const auto program = find_program(argv[0]);
    if (!program) return outcome;

    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return outcome;
    UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return outcome;
    UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

    SpawnAttrs spawn;
    if (!spawn.actions_ok || !spawn.attr_ok) return outcome;
    auto* actions = &spawn.actions;
    if (posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_adddup2(actions, out_write.get(), STDOUT_FILENO) != 0 ||
        posix_spawn_file_actions_adddup2(actions, err_write.get(), STDERR_FILENO) != 0) {
      return outcome;
    }
    // Nothing but the three standard descriptors reaches the child, even a descriptor some
    // other part of the process opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(actions, 3);

    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    // Back to their default actions, every signal this process may ignore (a child inherits
    // that): the stop signals once its run time has ended, SIGPIPE in the commands other than
    // the daemon, SIGXFSZ in the daemon.
    sigset_t defaults = stop_signals();
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigmask(&spawn.attr, &empty_mask);
    posix_spawnattr_setsigdefault(&spawn.attr, &defaults);
    posix_spawnattr_setpgroup(&spawn.attr, 0);
    posix_spawnattr_setflags(
        &spawn.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    if (posix_spawn(&pid, program->c_str(), actions, &spawn.attr, args.data(), environ) != 0)
      return outcome;
    outcome.started = true;
    running->add(pid);
    out_write.reset();
    err_write.reset();
    ::fcntl(out_read.get(), F_SETFL, ::fcntl(out_read.get(), F_GETFL) | O_NONBLOCK);
    ::fcntl(err_read.get(), F_SETFL, ::fcntl(err_read.get(), F_GETFL) | O_NONBLOCK);

    bool out_open = true;
    bool err_open = true;
    while (out_open || err_open) {
      int wait_ms = remaining_ms(deadline);
      if (wait_ms == 0) {
        outcome.timed_out = true;
        kill_and_reap(pid, *running);
        return outcome;
      }
      pollfd fds[2];
      nfds_t count = 0;
      int out_index = -1;
      int err_index = -1;
      if (out_open) {
        out_index = static_cast<int>(count);
        fds[count++] = pollfd{out_read.get(), POLLIN, 0};
      }
      if (err_open) {
        err_index = static_cast<int>(count);
        fds[count++] = pollfd{err_read.get(), POLLIN, 0};
      }
      int ready = ::poll(fds, count, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        outcome.timed_out = true;
        kill_and_reap(pid, *running);
        return outcome;
      }
      if (out_index >= 0 && fds[out_index].revents != 0) {
        out_open = drain_once(out_read.get(), outcome.stdout_text);
      }
      if (err_index >= 0 && fds[err_index].revents != 0) {
        err_open = drain_once(err_read.get(), outcome.stderr_text);
      }
    }

    // Both pipes are closed; the child may still be running (it can close its outputs and
    // linger), so waiting is bounded by the same deadline.
    std::chrono::milliseconds nap{1};
    for (;;) {
      // Look without reaping first: while the child is an unreaped zombie its process group
      // id cannot be reused, so the group kill below cannot hit a stranger.
      siginfo_t info{};
      int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (rc == 0 && info.si_pid == pid) {
        if (info.si_code == CLD_EXITED) outcome.exit_status = info.si_status;
        // Anything the child left behind in its group goes with it.
        ::kill(-pid, SIGKILL);
        reap(pid, *running);
        return outcome;
      }
      if (rc < 0 && errno != EINTR) {
        running->remove(pid);
        return outcome;
      }
      if (remaining_ms(deadline) == 0) {
        outcome.timed_out = true;
        kill_and_reap(pid, *running);
        return outcome;
      }
      std::this_thread::sleep_for(nap);
      nap = std::min(nap * 2, std::chrono::milliseconds(20));
    }
  }
};

}  // namespace

std::shared_ptr<CommandRunner> make_process_runner() {
  return std::make_shared<ProcessRunner>();
}

}  // namespace agent_core::sys
