#pragma once
// A library's load made first in a child process of our own. While the loader opens, maps and
// runs a library's constructors, it holds a lock of the whole process, which every thread start
// and the process's exit take. So whatever a load blocks on (a file system that does not answer,
// a FIFO anywhere in the loader's search or among the library's dependencies, a constructor that
// never returns) must block a child, and only the worker that waits for it here; the library is
// loaded in the agent once a child has loaded it.
#include <string>

#include "base/result.hpp"

namespace agent_core::nvml {

// Loads `name` with `flags` in a child and says how it went: success when it loaded, else the
// loader's own error text, or how the child ended when it died in the load. Success also when no
// child can be made (the load is then the caller's alone, as without a trial). Blocks as long as
// the child's load does.
Result<void> trial_load(const std::string& name, int flags);

}  // namespace agent_core::nvml
