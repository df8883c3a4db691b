#include "runtime/io_threads.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>

#include "runtime/run_loop.hpp"

namespace agent_core::runtime {

IoThreads::Loop::Loop() : io(1), guard(io.get_executor()) {
  // A timer's service starts the loop's reactor, which opens its descriptors.
  boost::asio::steady_timer opens_reactor(io);
}

IoThreads::IoThreads(unsigned count, const ThreadStart& start) {
  count = std::max(count, 1u);
  for (unsigned i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
  try {
    for (auto& loop : loops_)
      threads_.push_back(start([io = &loop->io] { run_reporting_failures(*io); }));
  } catch (...) {
    // The destructor does not run for an object never built; a joinable thread left in
    // threads_ would end the process.
    stop();
    throw;
  }
}

IoThreads::~IoThreads() {
  stop();
}

IoThreads::Executor IoThreads::next() {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->io.get_executor();
}

void IoThreads::stop() {
  for (auto& loop : loops_) {
    loop->guard.reset();
    loop->io.stop();
  }
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace agent_core::runtime
