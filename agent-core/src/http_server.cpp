/*
 * Accepts TCP connections and runs one coroutine session per connection on its own strand, reading
 * HTTP/1.x requests with Beast, passing each to the router and writing the reply either whole or
 * streamed. serve owns the accept loop and a ConnectionRegistry that it shares with every session.
 * Each session marks itself busy while its handler runs and while a streamed reply is written, and
 * waiting otherwise. At the bound, the registry can then close the longest-waiting connection
 * through close_on_its_strand. Listener::bind resolves the address, using the blocking pool for
 * host names, and keeps the first endpoint that binds.
 */
#include "http_server.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "format.hpp"
#include "http_connections.hpp"
#include "logging.hpp"
#include "runtime/blocking.hpp"
#include "socket_address.hpp"

namespace agent_core::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "agent_core::http";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// System and generic codes are rendered by os_error_text from their errno value; any other
// category falls back to the category's own message.
std::string io_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

// These errors come from the connection being accepted or from momentary resource shortage, not
// from the listening socket itself; serve pauses and retries on them and ends on any other.
bool transient_accept_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category() &&
      ec.category() != boost::system::generic_category())
    return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Holds the listening acceptor; serve reaches it directly through listener.impl_.
struct Listener::Impl {
  explicit Impl(tcp::acceptor a) : acceptor(std::move(a)) {}
  tcp::acceptor acceptor;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

// Read from the bound socket, so after binding port 0 this is the port the system picked;
// local_endpoint() without an error_code throws on failure.
uint16_t Listener::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string Listener::local_endpoint() const {
  auto ep = impl_->acceptor.local_endpoint();
  if (ep.address().is_v6())
    return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

namespace {

// Looks up host:port with the system resolver. Runs on the blocking pool.
Result<std::vector<tcp::endpoint>> lookup(const std::string& address) {
  // The last colon splits host from port, so "[::1]:80" gives host "[::1]" (brackets stripped
  // below) and port "80"; text without any colon is refused before the resolver runs.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Error("invalid socket address");
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  auto port = parse_port(port_text);
  if (!port) return Error("invalid port value");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // No service is passed, so the port is set on each endpoint afterwards. AF_UNSPEC asks for both
  // families, and SOCK_STREAM keeps one entry per address instead of one per socket type.
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // With EAI_SYSTEM the reason is in errno; every other code has its own text from gai_strerror.
    std::string text = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : gai_strerror(rc);
    return Error("failed to lookup address information: " + text);
  }
  std::vector<tcp::endpoint> out;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Each endpoint is created in the matching family before the raw sockaddr is copied over its
    // storage; other families are skipped, so a name with no IPv4 or IPv6 address yields an empty
    // list, which bind reports as "could not resolve to any address".
    if (ai->ai_family == AF_INET) {
      tcp::endpoint ep;
      std::memcpy(ep.data(), ai->ai_addr, sizeof(sockaddr_in));
      ep.port(*port);
      out.push_back(ep);
    } else if (ai->ai_family == AF_INET6) {
      tcp::endpoint ep(tcp::v6(), 0);
      std::memcpy(ep.data(), ai->ai_addr, sizeof(sockaddr_in6));
      ep.port(*port);
      out.push_back(ep);
    }
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

asio::awaitable<Result<Listener>> Listener::bind(asio::any_io_executor executor,
                                                 std::string address, runtime::BlockingPool& pool) {
  std::vector<tcp::endpoint> endpoints;
  // A literal ip:port skips the resolver; otherwise getaddrinfo, which can block, runs on the
  // blocking pool.
  if (auto sa = parse_socket_address(address)) {
    endpoints.emplace_back(asio::ip::make_address(sa->ip), sa->port);
  } else {
    auto found = co_await runtime::run_blocking(pool, [&] { return lookup(address); });
    if (!found.ok()) co_return std::move(found).error();
    endpoints = std::move(found.value());
  }
  std::optional<Error> last;
  // Endpoints are tried in resolver order and the first that opens, binds and listens wins; when
  // all fail only the last failure is returned. reuse_address lets a restarted server bind a port
  // still in TIME_WAIT.
  for (const auto& ep : endpoints) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(1024, ec);
    if (ec) {
      last = Error(io_error_text(ec));
      continue;
    }
    co_return Listener(std::make_unique<Impl>(std::move(acceptor)));
  }
  if (last) co_return *last;
  co_return Error("could not resolve to any address");
}

namespace {

// The body is moved out of msg, so msg's body is empty afterwards; the target is split into path
// and query.
Request to_request(bhttp::request<bhttp::string_body>& msg) {
  Request req;
  req.method = std::string(msg.method_string());
  auto [path, query] = split_request_target(msg.target());
  req.path = std::move(path);
  req.query = std::move(query);
  for (const auto& field : msg) {
    req.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  req.body = std::move(msg.body());
  return req;
}

template <class Message>
void copy_headers(const Response& res, Message& out) {
  for (const auto& [name, value] : res.headers.items()) out.insert(name, value);
}

// Content-Length is set from the body even for HEAD, where the serializer writes only the header,
// so the client sees the length a GET would carry. Returns false on any write error, including the
// write_timeout expiring.
asio::awaitable<bool> write_plain(beast::tcp_stream& stream, const ServerOptions& options,
                                  Response res, unsigned version, bool keep_alive, bool head) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
  copy_headers(res, out);
  out.content_length(res.body.size());
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  stream.expires_after(options.write_timeout);
  boost::system::error_code ec;
  if (head) {
    bhttp::response_serializer<bhttp::string_body> sr{out};
    std::tie(ec, std::ignore) = co_await bhttp::async_write_header(stream, sr, use_tuple);
  } else {
    std::tie(ec, std::ignore) = co_await bhttp::async_write(stream, out, use_tuple);
  }
  co_return !ec;
}

// Whether the client has closed or reset its end. One non-blocking poll: cheap enough to ask
// between every two pieces. The end is seen even behind bytes it sent first (a pipelined
// request), which a peek at the data would not reach.
bool client_gone(beast::tcp_stream& stream) {
  // A zero timeout makes poll return at once. Plain readable data (POLLIN) does not count: only
  // hang-up and error bits are tested.
  pollfd p{stream.socket().native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

asio::awaitable<bool> write_streamed(beast::tcp_stream& stream, const ServerOptions& options,
                                     Response res, unsigned version, bool& keep_alive, bool head) {
  bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(res.status), version};
  copy_headers(res, out);
  // HTTP/1.0 has no chunked framing: the body then ends with the connection.
  bool chunked = version >= 11;
  // keep_alive is a reference, so the session sees it turned off and closes after the body. A HEAD
  // reply has no body to end, so on HTTP/1.0 it keeps what the client asked.
  if (chunked)
    out.chunked(true);
  else if (!head)
    keep_alive = false;
  out.keep_alive(keep_alive);
  bhttp::response_serializer<bhttp::empty_body> sr{out};
  stream.expires_after(options.write_timeout);
  auto [ec, n] = co_await bhttp::async_write_header(stream, sr, use_tuple);
  if (ec) co_return false;
  // HEAD sends only the header; the body's next() is never called.
  if (head) co_return true;
  for (;;) {
    std::optional<std::string> piece;
    try {
      piece = co_await res.stream->next();
    } catch (const std::exception& e) {
      // The body failed: no last chunk, so the client sees a cut transfer.
      logging::debug(kTarget, "response body failed",
                     {{"error", format::escape_for_log(e.what())}});
      co_return false;
    } catch (...) {
      co_return false;
    }
    if (!piece) break;
    // A body that selects little writes seldom, so a client that has left is looked for here
    // and not only at a failed write.
    if (client_gone(stream)) co_return false;
    // An empty piece is skipped because a zero-length chunk would read as the terminating chunk;
    // nullopt, above, is what ends the body.
    if (piece->empty()) continue;
    // The timeout is renewed for each piece, so a long stream is bounded per write and not in
    // total.
    stream.expires_after(options.write_timeout);
    boost::system::error_code wec;
    if (chunked) {
      auto chunk = bhttp::make_chunk(asio::buffer(*piece));
      std::tie(wec, std::ignore) = co_await asio::async_write(stream, chunk, use_tuple);
    } else {
      std::tie(wec, std::ignore) =
          co_await asio::async_write(stream, asio::buffer(*piece), use_tuple);
    }
    if (wec) co_return false;
  }
  // The last chunk (size zero, empty trailer) tells the client the body is complete; an early
  // return skips it on purpose.
  if (chunked) {
    stream.expires_after(options.write_timeout);
    auto last = bhttp::make_chunk_last();
    auto [lec, ln] = co_await asio::async_write(stream, last, use_tuple);
    if (lec) co_return false;
  }
  co_return true;
}

using ConnectionHandle = ConnectionRegistry::Handle;

// Leaves the registry however the session ends.
struct Registration {
  // Move-only with move assignment deleted. A moved-from Registration holds a null registry, so
  // only the copy inside the session frame releases the handle.
  Registration(std::shared_ptr<ConnectionRegistry> r, ConnectionHandle h)
      : registry(std::move(r)), handle(std::move(h)) {}
  Registration(Registration&&) noexcept = default;
  Registration& operator=(Registration&&) = delete;
  ~Registration() {
    if (registry) registry->release(handle);
  }
  std::shared_ptr<ConnectionRegistry> registry;
  ConnectionHandle handle;
};

// Any Beast http code identifies the category. end_of_stream means the client closed before a
// request, and partial_message means it closed mid-request; neither is a malformed request.
bool refused_request(const boost::system::error_code& ec) {
  // A request the parser refuses gets 400; a closed or timed-out connection just ends.
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// The Registration lives in the coroutine frame, so release runs when the session ends by any
// path, after the socket is closed below.
asio::awaitable<void> session(std::shared_ptr<beast::tcp_stream> connection,
                              Registration registration, std::shared_ptr<const Router> router,
                              ServerOptions options) {
  beast::tcp_stream& stream = *connection;
  ConnectionRegistry& registry = *registration.registry;
  const ConnectionHandle& self = registration.handle;
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    // On the first pass the header read below waits under header_timeout. Later passes wait under
    // idle_timeout, unless pipelined bytes are already buffered, which skip this read.
    if (!first && buffer.size() == 0) {
      // Idle between requests: the header's own bound starts with the next request's first byte.
      stream.expires_after(options.idle_timeout);
      // An error here, including EOF or the idle timeout, ends the session without a reply.
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(8192), use_tuple);
      if (ec) break;
      buffer.commit(n);
    }
    // A fresh parser for every request; the header is limited to 64 KiB.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(options.body_limit);
    parser.header_limit(64 * 1024);
    boost::system::error_code ec;
    // What has arrived already is parsed here and now: a request that came in one piece then
    // costs no further operation, which would complete through the scheduler.
    if (buffer.size() > 0) {
      // eager makes put continue into the body instead of stopping after the header. put returns
      // the bytes it used, and the rest stays buffered for the next request.
      parser.eager(true);
      buffer.consume(parser.put(buffer.data(), ec));
      // need_more only means the request is incomplete; the reads below continue it from the
      // socket.
      if (ec == bhttp::error::need_more) ec = {};
    }
    if (!ec && !parser.is_header_done()) {
      stream.expires_after(options.header_timeout);
      std::tie(ec, std::ignore) =
          co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    }
    if (!ec && !parser.is_done()) {
      stream.expires_after(options.body_timeout);
      std::tie(ec, std::ignore) = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
    }
    // The rest of the body is unread, so the reply says close and the connection ends rather than
    // being reused.
    if (ec == bhttp::error::body_limit) {
      co_await write_plain(stream, options, reject_body_too_large(), 11, false, false);
      break;
    }
    if (ec) {
      if (refused_request(ec))
        co_await write_plain(stream, options, Response::empty(400), 11, false, false);
      break;
    }
    // False means the registry dropped this connection and its close is already posted to this
    // strand.
    if (!registry.set_busy(self)) break;  // closed meanwhile to make room
    auto& msg = parser.get();
    unsigned version = msg.version();
    bool keep_alive = msg.keep_alive();
    bool head = msg.method() == bhttp::verb::head;
    Request request = to_request(msg);
    request.take_stream_place = [&registry] {
      ConnectionRegistry::StreamClaim claim = registry.take_stream_place();
      if (claim.warn)
        logging::warn(kTarget, "stream limit reached; refusing new event streams and exports",
                      {{"limit", std::to_string(registry.stream_share())}});
      return claim.place;
    };
    Response response;
    try {
      // The request was moved into dispatch; the handler's reply decides between the streamed and
      // the whole write below.
      response = co_await router->dispatch(std::move(request));
    } catch (const std::exception& e) {
      // A handler that fails closes its connection without a reply.
      logging::debug(kTarget, "request handler failed",
                     {{"error", format::escape_for_log(e.what())}});
      break;
    }
    bool written;
    // A streamed reply stays busy throughout, so the registry never drops it to admit a newcomer.
    if (response.stream)
      written =
          co_await write_streamed(stream, options, std::move(response), version, keep_alive, head);
    else {
      // A whole reply waits only for its client to take it: one that does not read it may be
      // closed to make room, like a connection waiting for a request, and holds no place that
      // short requests need.
      if (!registry.set_waiting(self)) break;
      written =
          co_await write_plain(stream, options, std::move(response), version, keep_alive, head);
    }
    // Going back to waiting after every reply lets the registry drop this connection while it sits
    // idle; false means that has already happened.
    if (!written || !keep_alive || !registry.set_waiting(self)) break;
  }
  // Send shutdown then close; its error is ignored because the peer may already be gone.
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

// Closing a connection dropped to make room runs on that connection's own strand, where its
// session is the only other user of the stream.
std::function<void()> close_on_its_strand(const std::shared_ptr<beast::tcp_stream>& connection) {
  // The registry keeps this callback, not the stream, so a session that ended frees its stream,
  // and the callback then finds nothing to close. The posted lambda holds the stream until close
  // has run.
  return [weak = std::weak_ptr<beast::tcp_stream>(connection)] {
    if (auto stream = weak.lock()) {
      auto executor = stream->get_executor();
      asio::post(executor, [stream = std::move(stream)] { stream->close(); });
    }
  };
}

// A strand for one connection. Over the io_context's own executor it is small enough for the
// type-erased executor to hold by value; over the erased one, every copy would share a
// reference-counted heap object.
asio::any_io_executor connection_strand(const asio::any_io_executor& executor) {
  // target() yields a pointer only when the erased executor really is the io_context's own
  // executor type.
  if (const auto* io = executor.target<asio::io_context::executor_type>())
    return asio::make_strand(*io);
  return asio::make_strand(executor);
}

}  // namespace

asio::awaitable<Result<void>> serve(Listener listener, std::shared_ptr<const Router> router,
                                    ServerOptions options) {
  tcp::acceptor& acceptor = listener.impl_->acceptor;
  auto executor = acceptor.get_executor();
  asio::steady_timer pause(executor);
  // A max_connections of 0 derives the bound from the process's RLIMIT_NOFILE.
  auto registry = std::make_shared<ConnectionRegistry>(
      options.max_connections > 0 ? options.max_connections : connection_bound_from_rlimit());
  for (;;) {
    // The socket is accepted directly onto its own new strand, so its session and any posted close
    // never run at once.
    tcp::socket socket(connection_strand(executor));
    auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
    if (ec) {
      // operation_aborted means the acceptor was closed or cancelled: the normal way to stop,
      // reported as Ok.
      if (ec == asio::error::operation_aborted) co_return Ok();
      if (transient_accept_error(ec)) {
        logging::warn(kTarget, "accept failed; retrying", {{"error", io_error_text(ec)}});
        // The pause keeps errors such as EMFILE from spinning this loop while descriptors are
        // short.
        pause.expires_after(options.accept_retry_pause);
        co_await pause.async_wait(use_tuple);
        continue;
      }
      co_return Error(io_error_text(ec));
    }
    boost::system::error_code opt_ec;
    // Disables Nagle so small replies and stream chunks go out at once; a failure only leaves the
    // default.
    socket.set_option(tcp::no_delay(true), opt_ec);
    auto connection = std::make_shared<beast::tcp_stream>(std::move(socket));
    // The registry's warn flag is rate-limited, so this logs at most once a minute however many
    // connections arrive at the bound.
    auto admission = registry->admit(close_on_its_strand(connection));
    if (admission.warn) {
      logging::warn(kTarget, "connection limit reached; closing connections that wait longest",
                    {{"limit", std::to_string(registry->bound())}});
    }
    if (!admission.handle) {
      connection->close();  // not yet shared with any session
      continue;
    }
    auto ex = connection->get_executor();
    // The session runs on the connection's strand; the completion handler only logs that the task
    // ended with an exception.
    asio::co_spawn(ex,
                   session(std::move(connection),
                           Registration{registry, std::move(admission.handle)}, router, options),
                   [](std::exception_ptr e) {
                     if (e) logging::debug(kTarget, "connection task failed");
                   });
  }
}

}  // namespace agent_core::http
