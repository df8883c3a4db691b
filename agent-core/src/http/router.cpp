/*
 * Implements the router's vocabulary: header lookup that ignores ASCII case over fields kept in
 * arrival order, response constructors, request-target splitting, and resolution through exact
 * routes, then mounts, then the guard. `resolve` rewrites the request's path as it descends into
 * mounts, so `dispatch` resolves first and then hands that same rewritten request to the handler.
 * The rejection helpers only build fixed-text responses; `json_body` decides which one applies.
 */
#include "http/router.hpp"

#include <algorithm>

namespace agent_core::http {

namespace {
// Only ASCII A-Z is folded, so any other byte, non-ASCII included, must match exactly.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

Response typed(unsigned status, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.set("content-type", std::move(content_type));
  return r;
}
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const std::string* Headers::find(std::string_view name) const {
  for (const auto& [n, v] : items_) {
    if (iequals(n, name)) return &v;
  }
  return nullptr;
}

// Every field with that name, whatever its case, is removed first, so the new field goes to the
// end of the arrival order with the name's case as given.
void Headers::set(std::string name, std::string value) {
  std::erase_if(items_, [&](const auto& item) { return iequals(item.first, name); });
  items_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(unsigned status, std::string body, std::string content_type) {
  Response r = typed(status, std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::shared_text(unsigned status, std::shared_ptr<const std::string> body,
                               std::string content_type) {
  Response r = typed(status, std::move(content_type));
  r.shared_body = std::move(body);
  return r;
}

Response Response::json(unsigned status, std::string body) {
  return text(status, std::move(body), "application/json");
}

Response Response::streamed(unsigned status, std::shared_ptr<BodyStream> stream,
                            std::string content_type) {
  Response r = typed(status, std::move(content_type));
  r.stream = std::move(stream);
  return r;
}

// Without a server's function, the slot is built from a callable that does nothing, so a handler
// called directly still gets one.
AdmissionSlot take_stream_slot(const Request& request) {
  if (request.take_stream_slot) return request.take_stream_slot();
  return AdmissionSlot([] {});
}

RequestTarget split_request_target(std::string_view target) {
  bool absolute = false;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && iequals(target.substr(0, scheme.size()), scheme)) {
      std::string_view rest = target.substr(scheme.size());
      target = rest.substr(std::min(rest.find_first_of("/?"), rest.size()));
      absolute = true;
      break;
    }
  }
  RequestTarget out;
  auto q = target.find('?');
  out.path = std::string(target.substr(0, q));
  if (absolute && out.path.empty()) out.path = "/";
  if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
  return out;
}

// Registering a method again replaces its handler but keeps its place. That order is the order the
// 405's Allow header lists.
Router& Router::route(std::string method, std::string path, Handler handler) {
  auto& methods = routes_[std::move(path)].methods;
  auto same = std::find_if(methods.begin(), methods.end(),
                           [&](const auto& m) { return m.first == method; });
  if (same != methods.end())
    same->second = std::move(handler);
  else
    methods.emplace_back(std::move(method), std::move(handler));
  return *this;
}

// Trailing slashes are trimmed but a lone "/" is kept, so "/api/" is stored as "/api".
Router& Router::mount(std::string prefix, Router router) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  mounts_.emplace_back(std::move(prefix), std::make_shared<const Router>(std::move(router)));
  return *this;
}

const Handler* Router::find_handler(const Route& route, std::string_view method) const {
  for (const auto& [m, h] : route.methods) {
    if (m == method) return &h;
  }
  // A HEAD request falls back to GET only when the path has no HEAD route of its own.
  if (method == "HEAD") return find_handler(route, "GET");
  return nullptr;
}

Router& Router::guard(HeaderGuard guard) {
  guard_ = std::move(guard);
  return *this;
}

Router::Resolved Router::resolve(Request& request) const {
  Resolved out;
  if (auto it = routes_.find(request.path); it != routes_.end()) {
    if (const Handler* h = find_handler(it->second, request.method)) {
      out.handler = h;
      out.takes_body = request.method != "GET" && request.method != "HEAD";
    } else {
      // Methods are listed in registration order, with HEAD added right after GET when no HEAD
      // route exists. For example, GET and POST give "GET,HEAD,POST".
      std::string allow;
      bool has_head = false;
      for (const auto& m : it->second.methods) has_head = has_head || m.first == "HEAD";
      for (const auto& m : it->second.methods) {
        if (!allow.empty()) allow += ",";
        allow += m.first;
        if (m.first == "GET" && !has_head) allow += ",HEAD";
      }
      out.answer = Response::empty(405);
      out.answer->headers.set("allow", std::move(allow));
      return out;
    }
  } else {
    // Mounts are consulted only when no exact route matches, in mount order, and the first match
    // wins. The prefix must end at a segment boundary: "/api" takes "/api" and "/api/x" but not
    // "/apix".
    for (const auto& [prefix, sub] : mounts_) {
      const std::string& p = request.path;
      if (p.size() >= prefix.size() && p.compare(0, prefix.size(), prefix) == 0 &&
          (p.size() == prefix.size() || p[prefix.size()] == '/')) {
        std::string rest = p.substr(prefix.size());
        request.path = rest.empty() ? "/" : std::move(rest);
        out = sub->resolve(request);
        break;
      }
    }
    // A mounted router's own 404, 405 or guard refusal passes through as it is. A 404 is supplied
    // only when no answer was set.
    if (out.handler == nullptr) {
      if (!out.answer) out.answer = Response::empty(404);
      return out;
    }
  }
  // This guard runs only when a handler was found, so never for a 404 or 405. It runs after any
  // mounted router's guard and sees the path with the mount prefixes already removed.
  if (guard_) {
    if (std::optional<Response> refused = guard_(request)) {
      out.answer = std::move(refused);
      out.handler = nullptr;
      out.takes_body = false;
      out.body_refused = true;
    }
  }
  return out;
}

boost::asio::awaitable<Response> Router::dispatch(Request request) const {
  Resolved resolved = resolve(request);
  if (resolved.answer) co_return std::move(*resolved.answer);
  co_return co_await (*resolved.handler)(std::move(request));
}

// Parameters after ';' and surrounding spaces or tabs are ignored, and the type and subtype are
// compared ignoring case. For example, "Application/Vnd.x+JSON; charset=utf-8" is accepted. A
// subtype of only "+json" is not, since it must be longer than five characters.
bool has_json_content_type(const Request& request) {
  const std::string* ct = request.headers.find("content-type");
  if (ct == nullptr) return false;
  std::string_view mime(*ct);
  if (auto semi = mime.find(';'); semi != std::string_view::npos) mime = mime.substr(0, semi);
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.remove_prefix(1);
  auto slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = mime.substr(0, slash);
  std::string_view sub = mime.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  if (iequals(sub, "json")) return true;
  return sub.size() > 5 && iequals(sub.substr(sub.size() - 5), "+json");
}

Response reject_missing_json_content_type() {
  return Response::text(415, "Expected request with `Content-Type: application/json`");
}

Response reject_body_too_large() {
  return Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

// Any kind other than Syntax gives 422.
Response reject_body(const BodyError& error) {
  if (error.kind == BodyErrorKind::Syntax)
    return Response::text(400, "Failed to parse the request body as JSON: " + error.message);
  return Response::text(
      422, "Failed to deserialize the JSON body into the target type: " + error.message);
}

Response reject_query(std::string_view message) {
  return Response::text(400, "Failed to deserialize query string: " + std::string(message));
}

}  // namespace agent_core::http
