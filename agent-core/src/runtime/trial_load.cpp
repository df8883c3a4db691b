#include "runtime/trial_load.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/unique_fd.hpp"
#include "sys/whole_file.hpp"

namespace agent_core::runtime {
namespace {

// Where the child writes its word: one message, the outcome's mark ('L' loaded, 'E' refused)
// and the loader's text, ended by a NUL.
constexpr int kReport = 3;

// Every descriptor from `first` on, closed in the child: the agent's sockets and files are not
// its to keep, and one stuck in a load must not hold the listener's port after the agent ends.
void close_from(int first) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
#endif
  rlimit limit{};
  rlim_t last = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    last = std::min<rlim_t>(limit.rlim_cur, last);
  for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void load_in_child(int report, pid_t agent, const char* name, int flags) {
  // Dies with the agent: a child left in a load must not outlive it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != agent) ::_exit(1);
  if (report != kReport) {
    if (::dup2(report, kReport) < 0) ::_exit(1);
  }
  // Nor the agent's standard streams: a child stuck where not even SIGKILL ends it (a request
  // of a file system that never answers) would hold them, and a pipe on them never ends.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd < kReport; ++fd) {
      if (fd != null) ::dup2(null, fd);
    }
  }
  close_from(kReport + 1);
  void* handle = ::dlopen(name, flags);
  const char* why = handle == nullptr ? ::dlerror() : nullptr;
  std::string word(1, handle != nullptr ? 'L' : 'E');
  if (why != nullptr) word += why;
  word.push_back('\0');
  std::size_t written = 0;
  (void)sys::write_all_fd(kReport, word, written);
  ::_exit(0);
}

// The child's word, up to its NUL or the end of the pipe.
std::string read_report(int fd) {
  std::string said;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return said;
    said.append(buffer, static_cast<std::size_t>(n));
    if (said.find('\0') != std::string::npos) return said.substr(0, said.find('\0'));
  }
}

std::string how_it_ended(int status) {
  if (WIFSIGNALED(status))
    return "the library's load ended the process that made it (signal " +
           std::to_string(WTERMSIG(status)) + ")";
  return "the library's load ended the process that made it (status " +
         std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
}

}  // namespace

TrialLoad trial_load(const std::string& name, int flags, const MakeChild& make_child) {
  const auto unmade = [] {
    return TrialLoad{
        TrialLoad::End::Failed,
        std::string("cannot make a process to try the library's load in: ") + std::strerror(errno)};
  };
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return unmade();
  UniqueFd from_child(ends[0]);
  UniqueFd to_parent(ends[1]);
  const pid_t agent = ::getpid();
  const pid_t child = make_child();
  if (child < 0) return unmade();
  if (child == 0) load_in_child(to_parent.get(), agent, name.c_str(), flags);
  to_parent.reset();
  const std::string said = read_report(from_child.get());
  from_child.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!said.empty() && said[0] == 'L') return {TrialLoad::End::Loaded, ""};
  if (!said.empty() && said[0] == 'E') return {TrialLoad::End::Refused, said.substr(1)};
  return {TrialLoad::End::Failed, how_it_ended(status)};
}

}  // namespace agent_core::runtime
