#include "runtime/blocking.hpp"

#include "runtime/run_loop.hpp"

namespace agent_core::runtime {

BlockingPool::BlockingPool(std::size_t threads, const ThreadStart& start)
    : io_(static_cast<int>(threads)), guard_(io_.get_executor()) {
  try {
    for (std::size_t i = 0; i < threads; ++i)
      threads_.push_back(start([this] { run_reporting_failures(io_); }));
  } catch (...) {
    // Nothing was queued yet; the threads that started wait for work until stopped.
    io_.stop();
    join();
    throw;
  }
}

void BlockingPool::join() {
  guard_.reset();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace agent_core::runtime
