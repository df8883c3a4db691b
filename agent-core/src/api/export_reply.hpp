#pragma once
// The reply of GET "/tsdb/export" before it meets the server: its status, headers and, for a 200,
// the stream whose pieces are the body (chunked framing).
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "tsdb/export_query.hpp"
#include "tsdb/export_stream.hpp"
#include "tsdb/store.hpp"

namespace agent_core::api {

struct ExportReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::shared_ptr<tsdb::ExportStream> stream;
};

// The replies that read no file: 400 for a refused query (even without a store), then 404
// without a store. Nothing when the export can run.
std::optional<ExportReply> export_refusal(const Result<tsdb::ExportQuery>& query, bool has_store);
// The flush and the listing for a query already checked (500 when the listing fails).
// Blocking: run it on the pool.
ExportReply prepare_export_reply(tsdb::LocalTsdb& store, const tsdb::ExportQuery& query);

}  // namespace agent_core::api
