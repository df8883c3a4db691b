/*
 * Builds the export reply in two steps. `export_refusal` decides from the parse result and the
 * store's presence alone. `prepare_export_reply`, called only when that returns nothing, starts
 * the store export and wraps it as the body stream.
 */
#include "api/export_reply.hpp"

#include "base/logging.hpp"

namespace agent_core::api {

namespace {
constexpr const char* kPlainText = "text/plain; charset=utf-8";
}  // namespace

std::optional<ExportReply> export_refusal(const Result<tsdb::ExportQuery>& query, bool has_store) {
  ExportReply reply;
  reply.headers = {{"content-type", kPlainText}};
  if (!query.ok()) {
    reply.status = 400;
    reply.body = "Failed to deserialize query string: " + query.error().message();
    return reply;
  }
  if (!has_store) {
    reply.status = 404;
    reply.body = "local TSDB disabled";
    return reply;
  }
  return std::nullopt;
}

ExportReply prepare_export_reply(tsdb::LocalTsdb& store, const tsdb::ExportQuery& query) {
  ExportReply reply;
  std::optional<std::vector<std::string>> patterns;
  // Without a metrics parameter, `patterns` stays empty and `start_export` gets no filter.
  if (query.metrics) patterns = tsdb::split_patterns(*query.metrics);
  auto stream = store.start_export(query.from, query.to, std::move(patterns));
  if (!stream.ok()) {
    logging::warn("agent_core::http", "tsdb export failed: " + stream.error().log_text());
    // The 500 carries no headers and an empty body, so the cause reaches only the log.
    reply.status = 500;
    return reply;
  }
  reply.status = 200;
  reply.headers = {{"content-type", kPlainText},
                   {"cache-control", "no-store, max-age=0, must-revalidate"}};
  reply.stream = std::make_shared<tsdb::ExportStream>(std::move(*stream));
  return reply;
}

}  // namespace agent_core::api
