#include "http/server.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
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
#include <limits>
#include <optional>
#include <vector>

#include "format.hpp"
#include "http/body_budget.hpp"
#include "http/connections.hpp"
#include "http/reply_progress.hpp"
#include "http/request_rules.hpp"
#include "http/socket_address.hpp"
#include "http/tcp_delivery.hpp"
#include "logging.hpp"
#include "runtime/blocking.hpp"

namespace agent_core::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "agent_core::http";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Connections taken in one wake of the accept loop at most, so that a flood of them cannot
// keep the loop's thread from the connections already open.
constexpr std::size_t kAcceptsPerWake = 256;

std::string io_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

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

struct Listener::Impl {
  explicit Impl(tcp::acceptor a) : acceptor(std::move(a)) {}
  tcp::acceptor acceptor;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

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
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : gai_strerror(rc);
    return Error("failed to lookup address information: " + text);
  }
  std::vector<tcp::endpoint> out;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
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
  if (auto sa = parse_socket_address(address)) {
    endpoints.emplace_back(asio::ip::make_address(sa->ip), sa->port);
  } else {
    auto found = co_await runtime::run_blocking(pool, [&] { return lookup(address); });
    if (!found.ok()) co_return std::move(found).error();
    endpoints = std::move(found.value());
  }
  std::optional<Error> last;
  for (const auto& ep : endpoints) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    // The kernel caps the backlog at its somaxconn, so asking for the most gets the system's own
    // limit.
    if (!ec) acceptor.listen(std::numeric_limits<int>::max(), ec);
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

// The request as far as its header goes; the body, when read, comes later.
Request head_request(const bhttp::request_header<>& msg) {
  Request req;
  req.method = std::string(msg.method_string());
  auto [path, query] = split_request_target(msg.target());
  req.path = std::move(path);
  req.query = std::move(query);
  for (const auto& field : msg) {
    req.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  return req;
}

// A body that is parsed and dropped: a route that takes none still reads a small one, so that
// its connection can carry the next request.
struct discard_body {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(boost::system::error_code& ec) { ec = {}; }
  };
};

// Up to this much body is read and dropped on a route that takes none; a larger one is left
// unread and its connection closed after the reply.
constexpr std::uint64_t kDiscardLimit = 8 * 1024;
// Bodies are read in pieces of up to this, sized to what is left of the declared length.
constexpr std::size_t kBodyPiece = 64 * 1024;

// A request's header, in bytes, at most.
constexpr std::size_t kHeaderLimit = 64 * 1024;
// A buffer that grew past this for a large header is cut back to what it holds once the header
// is taken, so that the wait for the body or for the handler does not keep it.
constexpr std::size_t kKeptBufferCapacity = 16 * 1024;

// Hands the parser every buffered byte and drops what it took. Its "need more" is not an error:
// it is cleared from `ec` and returned.
template <class Parser>
bool put_buffered(Parser& parser, beast::flat_buffer& buffer, boost::system::error_code& ec) {
  buffer.consume(parser.put(buffer.data(), ec));
  const bool need_more = ec == bhttp::error::need_more;
  if (need_more) ec = {};
  return need_more;
}

// Parses the header from what has arrived, `fresh` being the bytes at the buffer's end that the
// counter has not seen (the parser takes field lines as they come), unless the field lines
// pass the limit: then `too_many_fields`, before the parser takes the rest. need_more while
// incomplete.
template <class Parser>
boost::system::error_code take_header(beast::flat_buffer& buffer, std::size_t fresh, Parser& parser,
                                      HeaderFieldCounter& counter, bool& too_many_fields) {
  const char* data = static_cast<const char*>(buffer.data().data());
  counter.feed(std::string_view(data + buffer.size() - fresh, fresh));
  if (counter.fields() > kHeaderFieldLimit) {
    too_many_fields = true;
    return {};
  }
  boost::system::error_code ec;
  if (put_buffered(parser, buffer, ec)) return bhttp::error::need_more;
  return ec;
}

// Reads on until `take_header` has the whole header or refuses it. The header's time starts here.
template <class Parser>
asio::awaitable<boost::system::error_code> read_header(beast::tcp_stream& stream,
                                                       beast::flat_buffer& buffer, Parser& parser,
                                                       const ServerOptions& options,
                                                       HeaderFieldCounter& counter,
                                                       bool& too_many_fields) {
  stream.expires_after(options.header_timeout);
  for (;;) {
    std::size_t room = buffer.capacity() - buffer.size();
    auto [ec, n] = co_await stream.async_read_some(
        buffer.prepare(std::max<std::size_t>(room, 4096)), use_tuple);
    if (ec == asio::error::eof)
      co_return buffer.size() == 0 ? bhttp::error::end_of_stream : bhttp::error::partial_message;
    if (ec) co_return ec;
    buffer.commit(n);
    ec = take_header(buffer, n, parser, counter, too_many_fields);
    if (ec != bhttp::error::need_more) co_return ec;
  }
}

// Reads the rest of the body into `parser`. `before_put(bytes)` is asked before the parser
// takes input of that many bytes and may refuse (the budget); a refusal ends the read with
// `refused` set.
template <class Parser, class BeforePut>
asio::awaitable<boost::system::error_code> read_body(beast::tcp_stream& stream,
                                                     beast::flat_buffer& buffer, Parser& parser,
                                                     BeforePut before_put, bool& refused) {
  boost::system::error_code ec;
  refused = false;
  parser.eager(true);
  while (!parser.is_done()) {
    if (buffer.size() > 0) {
      if (!before_put(buffer.size())) {
        refused = true;
        co_return ec;
      }
      const bool need_more = put_buffered(parser, buffer, ec);
      if (ec) co_return ec;
      // The parser takes body bytes as they come, so what it leaves is a chunk's line or the
      // trailer, which it holds whole: neither may grow past a header's own bound.
      if (need_more && buffer.size() >= kHeaderLimit) co_return bhttp::error::header_limit;
      if (parser.is_done()) break;
      if (!need_more && buffer.size() > 0) continue;
    }
    std::size_t want = kBodyPiece;
    if (auto left = parser.content_length_remaining())
      want = static_cast<std::size_t>(std::clamp<std::uint64_t>(*left, 1, kBodyPiece));
    auto [rec, n] = co_await stream.async_read_some(buffer.prepare(want), use_tuple);
    if (rec) {
      // The peer's end inside a body is a cut request, not a clean close.
      co_return rec == asio::error::eof ? bhttp::error::partial_message : rec;
    }
    buffer.commit(n);
  }
  co_return ec;
}

// The bodies being read at once have used up their budget: refused without a word.
Response budget_exhausted() {
  return Response::empty(503);
}

template <class Message>
void copy_headers(const Response& res, Message& out) {
  for (const auto& [name, value] : res.headers.items()) out.insert(name, value);
}

// Watches a reply being written: about once a second it samples what the client has
// acknowledged into the reply's progress record, and cuts the connection once bytes have waited
// `limit` for the client with none taken. Lives on the connection's strand, with the writer;
// whoever holds the progress record may cut the connection too, from any thread. A cut is a
// reset: a close would queue its end behind the bytes the client is not taking.
class WriteWatch {
 public:
  WriteWatch(beast::tcp_stream& stream, std::shared_ptr<ReplyProgress> progress,
             std::chrono::milliseconds limit)
      : state_(std::make_shared<State>(stream, std::move(progress), limit)) {
    // The beast timer would count from its start whatever the client takes.
    stream.expires_never();
    state_->progress->on_cut(
        [weak = std::weak_ptr<State>(state_), executor = stream.get_executor()] {
          asio::post(executor, [weak] {
            if (auto state = weak.lock(); state && !state->stopped) cut(*state);
          });
        });
    // The first sample is the start, with the reply's first bytes owed.
    state_->pending = true;
    sample(*state_);
    arm(state_);
  }
  WriteWatch(const WriteWatch&) = delete;
  WriteWatch& operator=(const WriteWatch&) = delete;
  ~WriteWatch() {
    state_->stopped = true;
    state_->timer.cancel();
  }

  // Around each write: while one waits, bytes are owed to the client.
  void writing() { state_->pending = true; }
  void wrote(std::size_t bytes) {
    state_->pending = false;
    state_->written += bytes;
  }

 private:
  struct State {
    State(beast::tcp_stream& s, std::shared_ptr<ReplyProgress> p, std::chrono::milliseconds l)
        : stream(s), timer(s.get_executor()), progress(std::move(p)), limit(l) {}
    beast::tcp_stream& stream;
    asio::steady_timer timer;
    std::shared_ptr<ReplyProgress> progress;
    std::chrono::milliseconds limit;
    std::uint64_t written = 0;
    bool pending = false;
    bool stopped = false;
  };

  // Records what the client has taken; gives the time without progress.
  static std::chrono::nanoseconds sample(State& state) {
    // Without the kernel's count, bytes handed to it count as taken.
    auto delivery = tcp_delivery(state.stream.socket().native_handle());
    const std::uint64_t delivered = delivery ? delivery->acknowledged : state.written;
    const bool owed = state.pending || (delivery && delivery->queued > 0);
    return state.progress->note(std::chrono::steady_clock::now(), delivered, owed);
  }

  static void cut(State& state) {
    boost::system::error_code ignored;
    state.stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    state.stream.close();
  }

  static void arm(const std::shared_ptr<State>& state) {
    // A short limit (in tests) is looked at more often.
    state->timer.expires_after(std::min<std::chrono::milliseconds>(
        std::chrono::seconds(1),
        std::max<std::chrono::milliseconds>(state->limit / 4, std::chrono::milliseconds(1))));
    state->timer.async_wait([state](const boost::system::error_code& ec) {
      if (ec || state->stopped) return;
      if (sample(*state) >= state->limit) {
        cut(*state);
        return;
      }
      arm(state);
    });
  }

  std::shared_ptr<State> state_;
};

asio::awaitable<bool> write_plain(beast::tcp_stream& stream, const ServerOptions& options,
                                  Response res, unsigned version, bool keep_alive, bool head) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
  copy_headers(res, out);
  out.content_length(res.body.size());
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  bhttp::response_serializer<bhttp::string_body> sr{out};
  if (head) sr.split(true);
  auto done = [&] { return head ? sr.is_header_done() : sr.is_done(); };
  // Most replies fit in the socket's buffer: written at once, with no timer to arm. The socket
  // does not block (set at accept).
  boost::system::error_code ec;
  while (!done() && !ec) bhttp::write_some(stream.socket(), sr, ec);
  if (done()) co_return true;
  if (ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  WriteWatch watch(stream, std::make_shared<ReplyProgress>(), options.write_timeout);
  while (!done()) {
    watch.writing();
    auto [wec, n] = co_await bhttp::async_write_some(stream, sr, use_tuple);
    if (wec) co_return false;
    watch.wrote(n);
  }
  co_return true;
}

// A refused request's client may still be sending what was refused. Closing with its bytes
// unread would reset the connection, which can cut the reply before the client reads it, so the
// sending side is shut first and what still comes is read and dropped: until the client closes
// or pauses, for a second and 256 KiB at most.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr auto kDrainPause = std::chrono::milliseconds(200);
constexpr std::size_t kDrainLimit = 256 * 1024;

asio::awaitable<void> refuse_and_close(beast::tcp_stream& stream, const ServerOptions& options,
                                       Response refusal, unsigned version) {
  if (!co_await write_plain(stream, options, std::move(refusal), version, false, false)) co_return;
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  const auto until = std::chrono::steady_clock::now() + kDrainTime;
  std::array<char, 4096> dropped;
  for (std::size_t total = 0; !ec && total < kDrainLimit;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    stream.expires_after(std::min<std::chrono::steady_clock::duration>(kDrainPause, until - now));
    std::size_t n = 0;
    std::tie(ec, n) = co_await stream.async_read_some(asio::buffer(dropped), use_tuple);
    total += n;
  }
}

// Whether the client has closed or reset its end. One non-blocking poll: cheap enough to ask
// between every two pieces. The end is seen even behind bytes it sent first (a pipelined
// request), which a peek at the data would not reach.
bool client_gone(beast::tcp_stream& stream) {
  pollfd p{stream.socket().native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

asio::awaitable<bool> write_streamed(beast::tcp_stream& stream, const ServerOptions& options,
                                     Response res, unsigned version, bool& keep_alive, bool head) {
  bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(res.status), version};
  copy_headers(res, out);
  // HTTP/1.0 has no chunked framing: the body then ends with the connection.
  bool chunked = version >= 11;
  if (chunked)
    out.chunked(true);
  else if (!head)
    keep_alive = false;
  out.keep_alive(keep_alive);
  bhttp::response_serializer<bhttp::empty_body> sr{out};
  // Until the body has ended whole, closing the connection resets it (a failed piece, a client
  // gone, a write time-out, whose close is the stream's own), so that a reply without framing
  // is never taken for a complete one.
  boost::system::error_code lec;
  if (!head) stream.socket().set_option(asio::socket_base::linger(true, 0), lec);
  WriteWatch watch(stream, res.progress ? res.progress : std::make_shared<ReplyProgress>(),
                   options.write_timeout);
  watch.writing();
  auto [ec, n] = co_await bhttp::async_write_header(stream, sr, use_tuple);
  if (ec) co_return false;
  watch.wrote(n);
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
    if (piece->empty()) continue;
    boost::system::error_code wec;
    std::size_t wrote = 0;
    watch.writing();
    if (chunked) {
      auto chunk = bhttp::make_chunk(asio::buffer(*piece));
      std::tie(wec, wrote) = co_await asio::async_write(stream, chunk, use_tuple);
    } else {
      std::tie(wec, wrote) = co_await asio::async_write(stream, asio::buffer(*piece), use_tuple);
    }
    if (wec) co_return false;
    watch.wrote(wrote);
  }
  if (chunked) {
    auto last = bhttp::make_chunk_last();
    watch.writing();
    std::tie(lec, n) = co_await asio::async_write(stream, last, use_tuple);
    if (lec) co_return false;
    watch.wrote(n);
  }
  stream.socket().set_option(asio::socket_base::linger(false, 0), lec);
  co_return true;
}

using ConnectionHandle = ConnectionRegistry::Handle;

// Leaves the registry however the session ends.
struct Registration {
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

// The reply to a request that could not be read: 413 for a body over the limit, 400 for one the
// parser refuses; nothing for a closed or timed-out connection, which just ends.
std::optional<Response> unreadable_request_reply(const boost::system::error_code& ec) {
  if (ec == bhttp::error::body_limit) return reject_body_too_large();
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
    return Response::empty(400);
  return std::nullopt;
}

asio::awaitable<void> session(std::shared_ptr<beast::tcp_stream> connection,
                              Registration registration, std::shared_ptr<const Router> router,
                              std::shared_ptr<BodyBudget> budget, ServerOptions options) {
  // What the connection held is free once it ends, however it ends.
  struct EndNotice {
    const std::function<void()>& notify;
    ~EndNotice() {
      if (notify) notify();
    }
  } end_notice{options.when_memory_freed};
  beast::tcp_stream& stream = *connection;
  ConnectionRegistry& registry = *registration.registry;
  const ConnectionHandle& self = registration.handle;
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    if (!first && buffer.size() == 0) {
      // Idle between requests: the header's own bound starts with the next request's first byte.
      stream.expires_after(options.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(8192), use_tuple);
      if (ec) break;
      buffer.commit(n);
    }
    // The header alone first: where it leads decides whether its body is read at all.
    // Held only until the request is taken: a header of many fields would otherwise cost
    // its size again for as long as a stream answering it lasts.
    std::optional<bhttp::request_parser<bhttp::empty_body>> parser_slot(std::in_place);
    auto& parser = *parser_slot;
    parser.body_limit(options.body_limit);
    parser.header_limit(kHeaderLimit);
    // What has arrived already is parsed at once: a request that came in one piece then costs
    // no further operation, which would complete through the scheduler.
    HeaderFieldCounter counter;
    bool too_many_fields = false;
    boost::system::error_code ec = bhttp::error::need_more;
    if (first && stream.socket().non_blocking()) {
      // What the client sent before it was accepted is taken without waiting. Until this
      // connection waits for more, it is not closed to make room.
      boost::system::error_code rec;
      std::size_t n = stream.socket().read_some(buffer.prepare(4096), rec);
      if (rec == asio::error::eof) break;
      if (rec && rec != asio::error::would_block && rec != asio::error::try_again) break;
      if (!rec) buffer.commit(n);
    }
    if (buffer.size() > 0)
      ec = take_header(buffer, buffer.size(), parser, counter, too_many_fields);
    if (ec || !parser.is_done()) registry.leave_fresh(self);
    if (ec == bhttp::error::need_more)
      ec = co_await read_header(stream, buffer, parser, options, counter, too_many_fields);
    if (too_many_fields) {
      co_await refuse_and_close(stream, options, Response::empty(431), 11);
      break;
    }
    if (ec) {
      if (auto reply = unreadable_request_reply(ec))
        co_await refuse_and_close(stream, options, std::move(*reply), 11);
      break;
    }
    auto& head_msg = parser.get();
    unsigned version = head_msg.version();
    bool keep_alive = head_msg.keep_alive();
    bool head = head_msg.method() == bhttp::verb::head;
    Request request = head_request(head_msg);
    // The request holds its own copy from here on: the parser's goes, and so does what a large
    // header grew the buffer to, before any wait for the body or the handler.
    head_msg.clear();
    head_msg.target({});
    if (buffer.capacity() > kKeptBufferCapacity) {
      buffer.shrink_to_fit();
      if (options.when_memory_freed) options.when_memory_freed();
    }
    if (auto refused = refuse_framing(request.headers, version, parser.chunked())) {
      registry.leave_fresh(self);
      co_await refuse_and_close(stream, options, std::move(*refused), version);
      break;
    }
    const Expectation expects = expectation_of(request.headers, version);
    if (expects == Expectation::Unmet) {
      registry.leave_fresh(self);
      co_await refuse_and_close(stream, options, reject_expectation(), version);
      break;
    }
    Router::Resolved resolved = router->resolve(request);
    BodyBudget::Lease lease(budget);
    if (!parser.is_done()) {
      stream.expires_after(options.body_timeout);
      bool refused = false;
      if (resolved.handler != nullptr && resolved.takes_body) {
        bhttp::request_parser<bhttp::string_body> body_parser{std::move(parser)};
        // A declared length is taken whole before the first byte; a chunked body as it grows,
        // but only while some of the budget is left, so that one told to send its body is not
        // refused at its first piece.
        auto declared = body_parser.content_length();
        if (!lease.hold(declared ? static_cast<std::size_t>(*declared) : 1)) {
          refused = true;
        } else {
          // Every check made before the body has passed: a client that waits for leave to send
          // it gets it now.
          if (expects == Expectation::Continue) {
            stream.expires_after(options.write_timeout);
            auto [wec, wn] =
                co_await asio::async_write(stream, asio::buffer(kContinueLine), use_tuple);
            if (wec) break;
            stream.expires_after(options.body_timeout);
          }
          ec = co_await read_body(
              stream, buffer, body_parser,
              [&](std::size_t incoming) {
                return declared.has_value() || lease.hold(body_parser.get().body().size() +
                                                          std::min(incoming, options.body_limit));
              },
              refused);
        }
        if (!refused && !ec) request.body = std::move(body_parser.get().body());
      } else {
        bhttp::request_parser<discard_body> drop{std::move(parser)};
        auto declared = drop.content_length();
        // A client that waits for leave to send its body never gets it here: the answer comes
        // without the body, which is then left unread.
        if (declared && *declared <= kDiscardLimit && expects != Expectation::Continue) {
          ec = co_await read_body(
              stream, buffer, drop, [](std::size_t) { return true; }, refused);
        } else {
          // Only what is in hand is parsed; a larger body is never waited for.
          drop.eager(true);
          if (buffer.size() > 0) put_buffered(drop, buffer, ec);
          if (!ec && !drop.is_done()) keep_alive = false;
        }
      }
      if (refused) {
        co_await write_plain(stream, options, budget_exhausted(), version, false, false);
        break;
      }
      if (ec) {
        if (auto reply = unreadable_request_reply(ec))
          co_await refuse_and_close(stream, options, std::move(*reply), 11);
        break;
      }
    }
    parser_slot.reset();
    if (!registry.set_busy(self)) break;  // closed meanwhile to make room
    request.take_stream_place = [&registry] {
      ConnectionRegistry::StreamClaim claim = registry.take_stream_place();
      if (claim.warn)
        logging::warn(kTarget, "stream limit reached; refusing new event streams and exports",
                      {{"limit", std::to_string(registry.stream_share())}});
      return claim.place;
    };
    request.client_gone = [&stream] { return client_gone(stream); };
    Response response;
    if (resolved.answer) {
      response = std::move(*resolved.answer);
    } else {
      try {
        response = co_await (*resolved.handler)(std::move(request));
      } catch (const std::exception& e) {
        // A handler that fails closes its connection without a reply.
        logging::debug(kTarget, "request handler failed",
                       {{"error", format::escape_for_log(e.what())}});
        break;
      }
    }
    lease.release();
    bool written;
    if (response.stream) {
      // What a large header grew the buffer to is not kept for the stream's life.
      if (buffer.size() == 0) buffer.shrink_to_fit();
      written =
          co_await write_streamed(stream, options, std::move(response), version, keep_alive, head);
      // A cut stream is reset: a shutdown first would send the clean end it must not look like.
      if (!written) {
        stream.close();
        co_return;
      }
    } else {
      // A whole reply waits only for its client to take it: one that does not read it may be
      // closed to make room, like a connection waiting for a request, and holds no place that
      // short requests need.
      if (!registry.set_waiting(self)) break;
      written =
          co_await write_plain(stream, options, std::move(response), version, keep_alive, head);
    }
    if (!written || !keep_alive || !registry.set_waiting(self)) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

// Closing a connection dropped to make room runs on that connection's own strand, where its
// session is the only other user of the stream.
std::function<void()> close_on_its_strand(const std::shared_ptr<beast::tcp_stream>& connection) {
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
  const ConnectionBudget limits =
      options.max_connections > 0
          ? ConnectionBudget{options.max_connections, spare_sockets(options.max_connections)}
          : connection_budget_from_rlimit();
  auto registry = std::make_shared<ConnectionRegistry>(limits.bound, std::chrono::steady_clock::now,
                                                       options.when_memory_freed);
  auto budget = std::make_shared<BodyBudget>(options.body_budget);
  // Told, from whichever thread ends a connection, that a socket may be accepted again. One
  // token at most: a stale one costs a second look. The registry outlives this loop when
  // connections end after it (their loops go last), so it must not keep the channel, which
  // belongs to this loop: it is forgotten before the channel goes, however this loop ends.
  using RoomSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  RoomSignal room(executor, 1);
  struct ForgetRoom {
    ConnectionRegistry& registry;
    ~ForgetRoom() { registry.forget_room(); }
  } forget_room{*registry};
  const std::size_t socket_limit = limits.bound + limits.spare;
  // Accepts are taken without waiting once the listener is readable: every connection already
  // queued is taken in one wake, up to a cap, instead of one per trip through the scheduler.
  boost::system::error_code nb_ec;
  acceptor.non_blocking(true, nb_ec);
  if (nb_ec) co_return Error(io_error_text(nb_ec));
  // The next connection's socket: made once and kept over the tries that find none, so that
  // each executor handed out gets a connection.
  std::optional<tcp::socket> next_socket;
  for (;;) {
    auto [wec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
    if (wec) {
      if (wec == asio::error::operation_aborted) co_return Ok();
      co_return Error(io_error_text(wec));
    }
    std::size_t taken = 0;
    while (taken < kAcceptsPerWake) {
      // No socket beyond the budget: the connections closed to make room must have let go of
      // theirs first, and the rest of the queue waits in the kernel meanwhile.
      if (!registry->room_below(socket_limit,
                                [&room] { room.try_send(boost::system::error_code{}); })) {
        auto [rec] = co_await room.async_receive(use_tuple);
        if (rec) co_return Ok();
        continue;
      }
      // A loop of one thread orders a connection's work by itself; the shared one needs a strand.
      if (!next_socket)
        next_socket.emplace(options.connection_executor ? options.connection_executor()
                                                        : connection_strand(executor));
      boost::system::error_code ec;
      acceptor.accept(*next_socket, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
          co_return Ok();
        if (transient_accept_error(ec)) {
          logging::warn(kTarget, "accept failed; retrying", {{"error", io_error_text(ec)}});
          pause.expires_after(options.accept_retry_pause);
          co_await pause.async_wait(use_tuple);
          break;
        }
        co_return Error(io_error_text(ec));
      }
      ++taken;
      tcp::socket socket = std::move(*next_socket);
      next_socket.reset();
      boost::system::error_code opt_ec;
      socket.set_option(tcp::no_delay(true), opt_ec);
      // Whole replies are first written without waiting (asynchronous operations are not
      // affected).
      socket.non_blocking(true, opt_ec);
      auto connection = std::make_shared<beast::tcp_stream>(std::move(socket));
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
      // Posted, so that the session starts on its own turn (starting it here could run it
      // inline, reading and answering while the queue waits) and from there on runs inline.
      asio::post(ex, [ex, task = session(std::move(connection),
                                         Registration{registry, std::move(admission.handle)},
                                         router, budget, options)]() mutable {
        asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
          if (e) logging::debug(kTarget, "connection task failed");
        });
      });
    }
    // A full wake lets the sessions just started, and everything else queued, run first.
    if (taken == kAcceptsPerWake) co_await asio::post(executor, asio::use_awaitable);
  }
}

}  // namespace agent_core::http
