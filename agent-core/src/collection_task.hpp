#pragma once
// The collection task: at every tick of the scrape interval it runs each collector once, in
// order, under the collector list's lock; counts and records the failures and logs them (each
// text at most once a minute); stamps the status; sets the health flag and the degradation
// score; and at most every 30 s of wall clock copies the registry into the local store, after
// the lock is released.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/clock.hpp"
#include "base/warning_interval.hpp"
#include "collectors/collector.hpp"
#include "metrics/registry.hpp"
#include "runtime/async_mutex.hpp"
#include "status/state.hpp"

namespace agent_core::tsdb {
class LocalTsdb;
}

namespace agent_core {

// The agent's collectors behind the lock that one tick holds from the first collector until
// the status updates are done.
struct CollectorList {
  runtime::AsyncMutex mutex;
  std::vector<std::unique_ptr<collectors::Collector>> collectors;
};

inline constexpr int64_t kStoreWriteEveryMs = 30'000;

struct CollectionInputs {
  std::chrono::nanoseconds period{std::chrono::seconds(5)};
  std::shared_ptr<CollectorList> collectors;
  metrics::MetricsRegistry metrics;
  status::StatusState status;
  std::shared_ptr<std::atomic<bool>> healthy;
  std::shared_ptr<tsdb::LocalTsdb> tsdb;  // absent without a store
  ClockPtr clock;
  runtime::BlockingPool* blocking = nullptr;  // store writes run here (inline when null)
};

class CollectionTask {
 public:
  explicit CollectionTask(CollectionInputs inputs) : in_(std::move(inputs)) {}

  // One tick at the current wall-clock time.
  boost::asio::awaitable<void> tick();
  // Ticks forever on an interval of `period` (first tick at once, missed ticks caught up).
  // A zero period ends it at once with the failure "`period` must be non-zero.".
  boost::asio::awaitable<void> run();

  // When the store was last written: tests follow the write cadence by it.
  int64_t last_tsdb_write_ms() const { return last_tsdb_write_ms_; }

 private:
  CollectionInputs in_;
  int64_t last_tsdb_write_ms_ = 0;
  WarningIntervals failure_logs_{std::chrono::minutes(1)};  // by the line logged
};

// The task body the run step spawns.
boost::asio::awaitable<void> run_collection_task(CollectionInputs inputs);

}  // namespace agent_core
