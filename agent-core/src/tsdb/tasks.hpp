#pragma once
// The store on the asynchronous run time: its blocking operations moved onto the pool for
// blocking work, the periodic pruner task, and the export reply.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "tsdb/export_query.hpp"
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

// The reply of GET "/tsdb/export", independent of the HTTP framework. A 200 reply carries a
// stream: the body is its pieces, sent in order as the client reads them (chunked framing).
struct ExportReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::shared_ptr<ExportStream> stream;
};

// The replies that read no file: 400 for a refused query (even without a store), then 404
// without a store. Nothing when the export can run.
std::optional<ExportReply> export_refusal(const Result<ExportQuery>& query, bool has_store);
// The flush and the listing for a query already checked (500 when the listing fails).
// Blocking: run it on the pool.
ExportReply prepare_export_reply(LocalTsdb& store, const ExportQuery& query);

}  // namespace agent_core::tsdb
