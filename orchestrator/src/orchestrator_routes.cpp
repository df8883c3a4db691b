/*
 * Serves the orchestrator over HTTP. A router guard checks the bearer token from the Authorization
 * header before any body is read. Each handler then decodes its JSON body, audits the pass, and
 * does its work inside one read or write section of the shared lock. Replies are built after the
 * section from values copied out during it. A broken lock becomes a thrown exception instead of a
 * reply. Every audit event goes to the "audit" log target with an action field naming the event.
 */
#include "orchestrator_routes.hpp"

#include <variant>

#include "base/logging.hpp"
#include "json/json.hpp"
#include "orchestrator_json.hpp"

namespace korven_orchestrator {

namespace http = agent_core::http;
namespace json = agent_core::json;
using agent_core::logging::Fields;

namespace {

constexpr std::string_view kAudit = "audit";

// The field naming the audit event; the line writer quotes it as the text it is.
agent_core::logging::Field action(std::string name) {
  return {"action", std::move(name), agent_core::logging::Field::Form::Text};
}

bool visible_ascii_or_tab(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    // Only tab and the printable range 32 to 126 pass, so a header holding control or non-ASCII
    // bytes is refused before any comparison.
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  }
  return true;
}

// Same verdict as a byte comparison, in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b) {
  // A length mismatch presets diff to 1. For example, "Bearer ab" against "Bearer abc" still fails
  // even though their 9 shared bytes agree. The loop ORs in the XOR of every common byte and never
  // exits early.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

template <class T>
std::variant<T, http::BodyError> decode(std::string_view body) {
  T value{};
  // read_into reports failure through the returned error. Its syntax-or-data verdict picks the
  // BodyError kind, and its path-qualified text becomes the message.
  if (auto error = json::read_into(body, value)) {
    return http::BodyError{
        error->is_syntax() ? http::BodyErrorKind::Syntax : http::BodyErrorKind::Data,
        error->text_with_path()};
  }
  return value;
}

http::Response unauthorized() {
  return http::Response::empty(401);
}

// The lock was left broken by a failed holder: the request fails without a reply.
[[noreturn]] void lock_broken() {
  throw std::runtime_error("orchestrator lock is broken");
}

boost::asio::awaitable<http::Response> metrics_handler(AppState state) {
  audit_pass(state.token);
  PubMetrics metrics;
  bool ok = state.orchestrator->read([&](const Orchestrator& o) {
    metrics = o.summary();
    agent_core::logging::info(kAudit, "",
                              Fields{action("orchestrator_metrics"),
                                     {"device_count", std::to_string(metrics.device_count)},
                                     {"pending_tasks", std::to_string(metrics.pending_tasks)}});
  });
  if (!ok) lock_broken();
  co_return http::Response::json(200, json::to_string(metrics));
}

boost::asio::awaitable<http::Response> submit_task_handler(AppState state, http::Request request) {
  auto body = http::json_body<Task>(request, decode<Task>);
  // json_body yields either a ready rejection response or the decoded Task. The rejection is
  // returned before audit_pass, so a refused body leaves no pass event.
  if (auto* rejection = std::get_if<http::Response>(&body)) co_return std::move(*rejection);
  Task task = std::get<Task>(std::move(body));
  audit_pass(state.token);
  TaskSubmissionResponse reply;
  bool ok = state.orchestrator->write([&](Orchestrator& o) {
    // Picking and registering happen in the same exclusive section, so no other request can load
    // the chosen device between the choice and the load increase.
    if (auto device = o.pick_device_for_task(task)) {
      o.register_assignment(*device, task);
      agent_core::logging::info(
          kAudit, "",
          Fields{action("orchestrator_task_assigned"), {"task", task.id}, {"device", *device}});
      reply = TaskSubmissionResponse{"Assigned", *device};
    } else {
      // The id is copied before the task is moved into the queue, because the log line still needs
      // it. queue_len is read after the push, so it counts this task.
      std::string id = task.id;
      o.enqueue(std::move(task));
      agent_core::logging::info(kAudit, "",
                                Fields{action("orchestrator_task_queued"),
                                       {"task", id},
                                       {"queue_len", std::to_string(o.pending().size())}});
      reply = TaskSubmissionResponse{"Queued", std::nullopt};
    }
  });
  if (!ok) lock_broken();
  co_return http::Response::json(200, json::to_string(reply));
}

boost::asio::awaitable<http::Response> heartbeat_handler(AppState state, http::Request request) {
  auto body = http::json_body<Device>(request, decode<Device>);
  if (auto* rejection = std::get_if<http::Response>(&body)) co_return std::move(*rejection);
  Device device = std::get<Device>(std::move(body));
  audit_pass(state.token);
  // The id is copied for the same reason: device is moved into the table inside the section, but
  // the log line and the reply text still name it.
  std::string id = device.id;
  bool ok = state.orchestrator->write([&](Orchestrator& o) {
    size_t total = o.upsert_device(std::move(device));
    agent_core::logging::info(kAudit, "",
                              Fields{action("orchestrator_heartbeat"),
                                     {"device", id},
                                     {"devices_total", std::to_string(total)}});
  });
  if (!ok) lock_broken();
  // The reply body is a JSON string, not an object; for example, "Device 'gpu-0'
  // registered/updated." arrives with its quotes.
  co_return http::Response::json(200, json::to_string("Device '" + id + "' registered/updated."));
}

}  // namespace

namespace {

bool token_matches(const std::string* given, const std::string& token) {
  // The null check comes first, so a missing header never reaches the character filter or the
  // comparison.
  const std::string expected = "Bearer " + token;
  return given != nullptr && visible_ascii_or_tab(*given) && constant_time_equal(*given, expected);
}

void audit_refusal(const std::string* given) {
  agent_core::logging::warn(kAudit, "",
                            Fields{action("orchestrator_auth_fail"),
                                   {"token_present", given != nullptr ? "true" : "false"}});
}

}  // namespace

bool authorize(const http::Headers& headers, const std::optional<std::string>& token) {
  // With no token configured, every request passes and no audit event is written.
  if (!token) return true;
  // find gives null when the header is absent, and audit_refusal then records token_present as
  // false.
  const std::string* given = headers.find("authorization");
  if (token_matches(given, *token)) return true;
  audit_refusal(given);
  return false;
}

void audit_pass(const std::optional<std::string>& token) {
  if (!token) return;
  agent_core::logging::info(kAudit, "",
                            Fields{action("orchestrator_auth_ok"), {"token_present", "true"}});
}

http::Router routes(AppState state) {
  http::Router router;
  // The only bearer check: a request without the token is refused from its header, before its
  // body is read. A passing request is audited by its handler, once its body is accepted.
  router.guard([token = state.token](const http::Request& r) -> std::optional<http::Response> {
    // A refused request gets a bare 401 from the guard, so the route handlers run only for
    // requests that passed the check.
    if (authorize(r.headers, token)) return std::nullopt;
    return unauthorized();
  });
  router.post("/register",
              [state](http::Request r) { return heartbeat_handler(state, std::move(r)); });
  router.post("/submit",
              [state](http::Request r) { return submit_task_handler(state, std::move(r)); });
  router.get("/metrics", [state](http::Request) { return metrics_handler(state); });
  return router;
}

}  // namespace korven_orchestrator
