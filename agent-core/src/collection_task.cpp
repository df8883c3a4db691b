#include "collection_task.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/clock.hpp"
#include "base/logging.hpp"
#include "runtime/interval.hpp"
#include "tsdb/sampling.hpp"
#include "tsdb/store.hpp"
#include "tsdb/tasks.hpp"

namespace agent_core {

namespace {
constexpr std::string_view kTarget = "agent_core";
}

boost::asio::awaitable<void> CollectionTask::tick() {
  const int64_t now_ms = static_cast<int64_t>(in_.clock->now_unix_ms());
  {
    auto guard = co_await in_.collectors->mutex.lock();
    bool all_ok = true;
    for (auto& collector : in_.collectors->collectors) {
      const std::string name(collector->name());
      const uint64_t started = in_.clock->monotonic_ns();
      Result<void> outcome = co_await collector->collect(in_.metrics);
      if (!outcome.ok()) {
        // The full rendering: the text recorded in the status, which the warning repeats.
        std::string message = outcome.error().render();
        // A failure that stays (a file that keeps failing) is logged once a minute; it is
        // counted and recorded at every tick.
        std::string line = "collector " + name + " failed: " + message;
        const auto at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(started));
        if (failure_logs_.due(line, at)) logging::warn(kTarget, line);
        in_.metrics.inc_error(name);
        in_.status.record_error(name, std::move(message), static_cast<uint64_t>(now_ms));
        all_ok = false;
      }
      in_.metrics.observe_scrape_duration(name,
                                          seconds_between(started, in_.clock->monotonic_ns()));
    }
    // Once a tick for every collector: series removed while a render was on them go now.
    in_.metrics.release_removed();
    in_.status.set_last_scrape(static_cast<uint64_t>(now_ms));
    in_.healthy->store(all_ok);
    in_.status.update_degradation_score(in_.metrics);
  }
  if (in_.tsdb && now_ms - last_tsdb_write_ms_ >= kStoreWriteEveryMs) {
    std::vector<tsdb::Sample> samples = tsdb::samples_from_registry(in_.metrics, now_ms);
    // A failed write, thrown or not, is logged and counts as this interval's attempt: the next
    // one comes with fresh samples at the first tick a whole store interval later.
    Result<void> written =
        co_await tsdb::write_samples_async(in_.tsdb, in_.blocking, std::move(samples));
    // The full rendering, over several lines when it has causes, as the collectors' failures.
    if (!written.ok())
      logging::warn(kTarget, "local TSDB write failed: " + written.error().render());
    last_tsdb_write_ms_ = now_ms;
  }
}

boost::asio::awaitable<void> CollectionTask::run() {
  runtime::Interval interval(co_await boost::asio::this_coro::executor, in_.period);
  for (;;) {
    co_await interval.tick();
    co_await tick();
  }
}

boost::asio::awaitable<void> run_collection_task(CollectionInputs inputs) {
  CollectionTask task(std::move(inputs));
  co_await task.run();
}

}  // namespace agent_core
