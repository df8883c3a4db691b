#pragma once
// The agent's HTTP interface: the state every handler receives, the router over it, and the
// handlers of the read-only routes.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/events.hpp"
#include "api/export_slots.hpp"
#include "http/router.hpp"
#include "metrics/registry.hpp"
#include "status/state.hpp"

namespace agent_core::runtime {
class BlockingPool;
}
namespace agent_core::tsdb {
class LocalTsdb;
}

namespace agent_core::api {

// The running orchestrator as the router sees it: a way to build its routes from the token.
// Present only when the run step started the orchestrator.
struct OrchestratorApp {
  std::function<http::Router(std::optional<std::string> token)> routes;
};

// Handle copies only: every copy shares the registry, flag, status parts, store and
// orchestrator. The router keeps one and its handlers read it in place: it outlives every
// connection, and a copy per request would have every core bump the same reference counts.
struct HttpState {
  std::optional<std::string> orchestrator_token;
  std::optional<OrchestratorApp> orchestrator;
  metrics::MetricsRegistry metrics;
  std::shared_ptr<std::atomic<bool>> healthy;
  status::StatusState status;
  std::shared_ptr<tsdb::LocalTsdb> tsdb;
  bool orchestrator_allow_public = false;
  // Whether the listener bound a loopback address (a name is taken as what it resolved to).
  bool listener_is_loopback = false;
  // Not part of the interface's data: where the export's file reads run, and the pace of
  // "/events" (tests shorten it).
  runtime::BlockingPool* blocking = nullptr;
  EventStreamOptions events;
  // The slots of running exports; none: exports are not limited (handlers called directly).
  std::shared_ptr<ExportSlots> exports;
};

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4";

// GET /metrics, /healthz, /status, /v1/status, /events, /tsdb/export, then the orchestrator's
// routes under "/orchestrator" when it runs and may be exposed on this listener.
http::Router build_router(HttpState state);

// The state must outlive the returned coroutine: the router's own copy does.
boost::asio::awaitable<http::Response> metrics_handler(const HttpState& state);
boost::asio::awaitable<http::Response> health_handler(const HttpState& state);
boost::asio::awaitable<http::Response> status_handler(const HttpState& state);
// Long-lived: both take a slot among the server's streams first and answer 503 without one.
// The stream keeps its own handles, so it may outlast the state.
boost::asio::awaitable<http::Response> events_handler(const HttpState& state,
                                                      http::Request request);
boost::asio::awaitable<http::Response> tsdb_export_handler(const HttpState& state,
                                                           http::Request request);

}  // namespace agent_core::api
