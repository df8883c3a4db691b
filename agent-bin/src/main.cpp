// Process entry of korven-core. The thread that runs main is the one that takes the stop
// signals: every other thread is started with them blocked.
#include <string>
#include <vector>

#include "entry.hpp"
#include "runtime/thread_start.hpp"

int main(int argc, char** argv) {
  return korven_core::run_process(std::vector<std::string>(argv, argv + argc),
                                  agent_core::runtime::start_thread);
}
