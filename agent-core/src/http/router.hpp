#pragma once
// The HTTP interface's own vocabulary, independent of the wire library: requests, responses
// (a whole body or a streamed one), a router with exact paths and mounted sub-routers, and
// the plain-text rejections of request bodies that JSON routes use.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http/admission_slot.hpp"

namespace agent_core::http {

// Requests larger than this are refused with 413 before any handler runs.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  // The first field of that name.
  const std::string* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Replaces every field of that name with one.
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

bool iequals(std::string_view a, std::string_view b);

struct Request {
  std::string method;  // upper case as sent: "GET", "HEAD", "POST", ...
  std::string path;    // the target up to '?'
  std::string query;   // the text after '?', without it; empty when none
  Headers headers;
  std::string body;
  // Set by the server: takes a slot for a long-lived response, or nothing when every slot is
  // taken. Unset when no server is involved (a handler called directly).
  std::function<AdmissionSlot()> take_stream_slot;
  // Set by the server while the handler runs: whether the client has closed or reset its end.
  std::function<bool()> client_gone;
};

// A slot among the server's long-lived responses (event streams, say), which together may
// hold only a share of its connections: from the request's server, or one that limits nothing
// when there is no server.
AdmissionSlot take_stream_slot(const Request& request);

// A body produced piece by piece while it is sent (chunked framing). `next` gives the next
// piece, or nothing at the end. A stream that never ends is a valid stream (server-sent events).
// A `next` that throws means the body failed: the server sends nothing more, no last chunk
// either, and resets the connection, so the client sees a cut transfer. The stream logs the
// cause itself; the server does not. Between pieces the server also ends the response once its
// client has closed or reset the connection.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

class ReplyProgress;

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, the body in place of `body`: shared with whoever made it, and sent from there.
  std::shared_ptr<const std::string> shared_body;
  // Before the stream, so that it is given back only once the stream is gone.
  AdmissionSlot slot;                  // held until the response has been sent
  std::shared_ptr<BodyStream> stream;  // when set, the body is the stream's pieces
  // Where the server records a streamed body's delivery to its client while it writes, for
  // whoever may want to cut a slow one; the server keeps its own record when none is given.
  std::shared_ptr<ReplyProgress> progress;

  static Response empty(unsigned status);
  static Response text(unsigned status, std::string body,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response shared_text(unsigned status, std::shared_ptr<const std::string> body,
                              std::string content_type);
  static Response json(unsigned status, std::string body);
  static Response streamed(unsigned status, std::shared_ptr<BodyStream> stream,
                           std::string content_type);
};

// A request target's path and query. The absolute form ("http://host:port/path?query", which
// HTTP/1.1 servers must accept) gives the same parts as the origin form ("/path?query"); its
// path is "/" when the URL has none.
struct RequestTarget {
  std::string path;
  std::string query;
};
RequestTarget split_request_target(std::string_view target);

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;
// A check on a request's header alone, run before any body is read: an answer refuses the
// request (its body then is never read), nothing lets it go on.
using HeaderGuard = std::function<std::optional<Response>(const Request&)>;

// Routes match the whole path exactly. A GET route also answers HEAD (the server then sends
// the headers alone). A known path with another method gets 405 with an Allow header; an
// unknown path 404 with an empty body. A mounted router receives the requests whose path is
// its prefix or starts with the prefix and "/", with the prefix removed ("/" when nothing is
// left). GET and HEAD routes take no body; routes of other methods do.
class Router {
 public:
  Router& route(std::string method, std::string path, Handler handler);
  Router& get(std::string path, Handler handler) {
    return route("GET", std::move(path), std::move(handler));
  }
  Router& post(std::string path, Handler handler) {
    return route("POST", std::move(path), std::move(handler));
  }
  Router& mount(std::string prefix, Router router);
  // Runs before the body on every route of this router, those of its mounts included.
  Router& guard(HeaderGuard guard);

  // Where a request's header leads: an answer given from the header alone (404, 405, a
  // guard's refusal) or the handler to run, which lives as long as the router.
  struct Resolved {
    std::optional<Response> answer;
    const Handler* handler = nullptr;
    bool takes_body = false;
    // A guard's refusal: the body is never read, not even to be dropped, so the connection
    // closes after the answer.
    bool body_refused = false;
  };
  // `request` needs no body yet; its path loses the prefixes of the mounts it passes.
  Resolved resolve(Request& request) const;

  // Resolves the request and runs its handler.
  boost::asio::awaitable<Response> dispatch(Request request) const;

 private:
  struct Route {
    std::vector<std::pair<std::string, Handler>> methods;  // registration order
  };
  const Handler* find_handler(const Route& route, std::string_view method) const;

  std::map<std::string, Route, std::less<>> routes_;
  std::vector<std::pair<std::string, std::shared_ptr<const Router>>> mounts_;
  HeaderGuard guard_;
};

// --- Rejections of request bodies, for routes that read JSON. ---

// "application/json" or any "application/<x>+json", parameters allowed.
bool has_json_content_type(const Request& request);

enum class BodyErrorKind { Syntax, Data };
struct BodyError {
  BodyErrorKind kind = BodyErrorKind::Syntax;
  std::string message;
};

Response reject_missing_json_content_type();      // 415
Response reject_body_too_large();                 // 413
Response reject_body(const BodyError& error);     // 400 for syntax, 422 for data
Response reject_query(std::string_view message);  // 400

// Reads a JSON request body with `decode` (string_view -> std::variant<T, BodyError>), or
// gives the rejection to answer: 415, 413, then 400 or 422.
template <class T, class Decode>
std::variant<T, Response> json_body(const Request& request, Decode&& decode) {
  if (!has_json_content_type(request)) return reject_missing_json_content_type();
  if (request.body.size() > kBodyLimit) return reject_body_too_large();
  std::variant<T, BodyError> decoded = decode(std::string_view(request.body));
  if (auto* value = std::get_if<T>(&decoded)) return std::move(*value);
  return reject_body(std::get<BodyError>(decoded));
}

}  // namespace agent_core::http
