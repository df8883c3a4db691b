/*
 * Runs an io_context on the calling thread and calls run() again after every escaped exception.
 */
#include "runtime/run_loop.hpp"

#include <cstdio>
#include <exception>

namespace agent_core::runtime {

void run_reporting_failures(boost::asio::io_context& io) {
  while (true) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "worker task failed: %s\n", e.what());
    } catch (...) {
      std::fputs("worker task failed\n", stderr);
    }
  }
}

}  // namespace agent_core::runtime
