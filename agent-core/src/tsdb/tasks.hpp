#pragma once
// The store on the asynchronous run time: its blocking operations moved onto the pool for
// blocking work, and the periodic pruner task.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "tsdb/store.hpp"

namespace agent_core::tsdb {

// On the pool, or inline when there is none.
boost::asio::awaitable<Result<void>> write_samples_async(std::shared_ptr<LocalTsdb> store,
                                                         runtime::BlockingPool* pool,
                                                         std::vector<Sample> samples);
boost::asio::awaitable<Result<void>> flush_current_async(std::shared_ptr<LocalTsdb> store,
                                                         runtime::BlockingPool& pool);

// One cycle at once, then one per period; missed periods run back to back. The handle's abort()
// stops it at its next wait (a cycle already on the pool finishes first).
runtime::JoinHandle<void> spawn_pruner(std::shared_ptr<LocalTsdb> store,
                                       boost::asio::any_io_executor executor,
                                       runtime::BlockingPool& pool,
                                       std::chrono::milliseconds period, ClockPtr clock);

}  // namespace agent_core::tsdb
