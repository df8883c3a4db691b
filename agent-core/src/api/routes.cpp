#include "api/routes.hpp"

#include <boost/asio/this_coro.hpp>
#include <stdexcept>

#include "api/export_reply.hpp"
#include "base/logging.hpp"
#include "runtime/blocking.hpp"
#include "status/status_json.hpp"
#include "tsdb/export_query.hpp"
#include "tsdb/records.hpp"
#include "tsdb/store.hpp"

namespace agent_core::api {

using http::AdmissionSlot;
using http::BodyStream;
using http::ReplyProgress;
using http::Request;
using http::Response;
using http::Router;

namespace {

constexpr std::string_view kTarget = "agent_core::http";

// The export body read piece by piece on the blocking pool. It holds its export slot for as
// long as it lasts.
class ExportBody final : public BodyStream {
 public:
  ExportBody(std::shared_ptr<tsdb::ExportStream> stream, runtime::BlockingPool* pool,
             AdmissionSlot slot)
      : stream_(std::move(stream)), pool_(pool), slot_(std::move(slot)) {}
  boost::asio::awaitable<std::optional<std::string>> next() override {
    auto stream = stream_;
    auto read = [stream] { return stream->next_chunk(); };
    Result<std::optional<std::string>> piece =
        co_await runtime::run_blocking(pool_, std::move(read));
    if (!piece.ok()) {
      // The header is out, so a 500 is no longer possible: the failure ends the body without
      // its last chunk, and the client sees a cut transfer.
      logging::warn(kTarget, "tsdb export cut short: " + piece.error().render());
      throw std::runtime_error("tsdb export failed");
    }
    co_return std::move(*piece);
  }

 private:
  std::shared_ptr<tsdb::ExportStream> stream_;
  runtime::BlockingPool* pool_;
  AdmissionSlot slot_;
};

// Every export slot stayed taken for the whole wait.
Response exports_busy() {
  Response r = Response::empty(503);
  r.headers.set("retry-after", "5");
  return r;
}

}  // namespace

boost::asio::awaitable<Response> metrics_handler(const HttpState& state) {
  Result<std::shared_ptr<const std::string>> text = state.metrics.encode_shared();
  if (!text.ok()) co_return Response::empty(500);
  co_return Response::shared_text(200, std::move(text.value()), std::string(kMetricsContentType));
}

boost::asio::awaitable<Response> health_handler(const HttpState& state) {
  co_return Response::empty(state.healthy->load() ? 200 : 503);
}

boost::asio::awaitable<Response> status_handler(const HttpState& state) {
  co_return Response::json(200, status::status_json(state.status.snapshot()));
}

boost::asio::awaitable<Response> events_handler(const HttpState& state, Request request) {
  AdmissionSlot slot = take_stream_slot(request);
  if (!slot) co_return Response::empty(503);
  // The executor is fetched first: g++ 12 mishandles temporaries of a full expression that
  // also suspends.
  auto executor = co_await boost::asio::this_coro::executor;
  status::StatusState status = state.status;
  auto stream = make_event_stream(
      executor, [status] { return status::status_json(status.snapshot()); }, state.events);
  Response response = event_stream_response(std::move(stream));
  response.slot = std::move(slot);
  co_return response;
}

boost::asio::awaitable<Response> tsdb_export_handler(const HttpState& state, Request request) {
  std::shared_ptr<tsdb::LocalTsdb> store = state.tsdb;
  auto query = tsdb::parse_export_query(request.query);
  auto answer = [](ExportReply& reply) {
    Response response;
    response.status = reply.status;
    for (auto& [name, value] : reply.headers) response.headers.set(name, value);
    response.body = std::move(reply.body);
    return response;
  };
  // A refused query or a missing store is answered from the query alone, reading no file, so
  // it needs no slot. Any other export holds two, both taken before the blocking prepare step:
  // first a stream slot (http/stream_slots.hpp), its share of the connections, refused at
  // once when that share is taken; then an export slot (api/export_slots.hpp), its block
  // descriptor, which it may wait for. The reply hands both to the server: the export slot in
  // its body, the stream slot in `Response::slot`, which outlives the body. So they are given
  // back in the reverse order, once the reply has been written or cut; a refusal on the way gives
  // back what was taken.
  if (auto refusal = export_refusal(query, store != nullptr)) co_return answer(*refusal);
  AdmissionSlot stream_slot = take_stream_slot(request);
  if (!stream_slot) co_return Response::empty(503);
  // The wait for a slot and the export hold only the query: the header, which may be large,
  // goes first.
  auto client_gone = std::move(request.client_gone);
  request = Request{};
  AdmissionSlot slot;
  // How the reply reaches its client, for the slots to judge a slow one.
  auto progress = std::make_shared<ReplyProgress>();
  if (state.exports) {
    slot = co_await state.exports->take(progress, std::move(client_gone));
    if (!slot) co_return exports_busy();
  }
  auto prepare = [store, checked = std::move(*query)] {
    return prepare_export_reply(*store, checked);
  };
  ExportReply reply = co_await runtime::run_blocking(state.blocking, std::move(prepare));
  Response response = answer(reply);
  if (reply.stream) {
    response.stream =
        std::make_shared<ExportBody>(std::move(reply.stream), state.blocking, std::move(slot));
    response.slot = std::move(stream_slot);
    response.progress = std::move(progress);
  }
  co_return response;
}

Router build_router(HttpState state) {
  Router router;
  // One copy for every handler, kept alive by the routes themselves.
  auto shared = std::make_shared<const HttpState>(std::move(state));
  const HttpState& s = *shared;
  auto bind = [&shared](auto handler) {
    return [shared, handler](Request) { return handler(*shared); };
  };
  auto bind_request = [&shared](auto handler) {
    return [shared, handler](Request request) { return handler(*shared, std::move(request)); };
  };
  router.get("/metrics", bind(metrics_handler));
  router.get("/healthz", bind(health_handler));
  router.get("/status", bind(status_handler));
  router.get("/v1/status", bind(status_handler));
  router.get("/events", bind_request(events_handler));
  router.get("/tsdb/export", bind_request(tsdb_export_handler));
  if (s.orchestrator) {
    if (!s.listener_is_loopback && !s.orchestrator_allow_public) {
      logging::warn(kTarget,
                    "Orchestrator routes are disabled on non-loopback listener; set "
                    "orchestrator.allow_public=true to expose /orchestrator/*");
    } else if (!s.listener_is_loopback && !s.orchestrator_token) {
      // A task-submission endpoint open to the network without any credential is refused.
      logging::warn(kTarget,
                    "Orchestrator routes are disabled on non-loopback listener without a token; "
                    "set orchestrator.token to expose /orchestrator/*");
    } else {
      router.mount("/orchestrator", s.orchestrator->routes(s.orchestrator_token));
    }
  }
  return router;
}

}  // namespace agent_core::api
