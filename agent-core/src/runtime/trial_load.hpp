#pragma once
// A library's load made first in a child process of our own. While the loader opens, maps and
// runs a library's constructors, it holds locks of the whole process, which every thread start,
// every other load and the process's exit take. So whatever a load blocks on (a file system that
// does not answer, a FIFO anywhere in the loader's search or among the library's dependencies, a
// constructor that never returns) must block a child, and only the worker that waits for it here;
// the library is loaded in the agent once a child has loaded it.
#include <unistd.h>

#include <functional>
#include <string>

namespace agent_core::runtime {

// How a load made in a child went.
struct TrialLoad {
  enum class End {
    Loaded,
    Refused,  // by the loader, in its own words
    Failed,   // the child died in the load, or none could be made
  };
  End end;
  std::string why;  // the loader's text, or what failed
};

// Makes the child: fork, unless a test stands in for it.
using MakeChild = std::function<pid_t()>;

// Loads `name` with `flags` in a child and says how it went. Without a child there is no load
// at all: the library is loaded here only once a child has shown that its load returns. Blocks
// as long as the child's load does.
TrialLoad trial_load(const std::string& name, int flags, const MakeChild& make_child = ::fork);

}  // namespace agent_core::runtime
