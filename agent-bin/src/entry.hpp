#pragma once
// The process entry of korven-core, behind main: builds the run time, runs the start-up task on
// the calling thread and turns its result into the exit status (0, 1, 2 for usage errors, 101
// without run time).
#include <string>
#include <vector>

#include "runtime/thread_start.hpp"

namespace korven_core {

// `args` as main gets them, the program's name first. Every thread of the run time is started
// through `thread_start`.
int run_process(const std::vector<std::string>& args,
                const agent_core::runtime::ThreadStart& thread_start);

}  // namespace korven_core
