#include "http/reply_writing.hpp"

#include <poll.h>

#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "base/logging.hpp"
#include "http/reply_progress.hpp"
#include "http/write_watch.hpp"

namespace agent_core::http {

namespace {

template <class Message>
void copy_headers(const Response& res, Message& out) {
  for (const auto& [name, value] : res.headers.items()) out.insert(name, value);
}

// Writes a whole message; `head` leaves its body out.
template <class Body>
asio::awaitable<bool> write_whole(beast::tcp_stream& stream, const ServerOptions& options,
                                  bhttp::response<Body>& out, bool head) {
  bhttp::response_serializer<Body> sr{out};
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

}  // namespace

asio::awaitable<bool> write_plain(beast::tcp_stream& stream, const ServerOptions& options,
                                  Response res, unsigned version, bool keep_alive, bool head) {
  const auto status = static_cast<bhttp::status>(res.status);
  if (res.shared_body) {
    // Sent from the shared buffer, which `res` holds until the write is over.
    bhttp::response<bhttp::span_body<const char>> out{status, version};
    copy_headers(res, out);
    out.content_length(res.shared_body->size());
    out.body() = {res.shared_body->data(), res.shared_body->size()};
    out.keep_alive(keep_alive);
    co_return co_await write_whole(stream, options, out, head);
  }
  bhttp::response<bhttp::string_body> out{status, version};
  copy_headers(res, out);
  out.content_length(res.body.size());
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  co_return co_await write_whole(stream, options, out, head);
}

// A client whose request was refused, or whose body was left unread, may still be sending it.
// Closing with its bytes unread would reset the connection, which can cut the reply before the
// client reads it, so the sending side is shut first and what still comes is read and dropped:
// until the client closes or pauses, for a second and 256 KiB at most.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr auto kDrainPause = std::chrono::milliseconds(200);
constexpr std::size_t kDrainLimit = 256 * 1024;

asio::awaitable<void> refuse_and_close(beast::tcp_stream& stream, const ServerOptions& options,
                                       Response refusal, unsigned version) {
  const bool written =
      co_await write_plain(stream, options, std::move(refusal), version, false, false);
  if (written) co_await drain_before_close(stream);
}

asio::awaitable<void> drain_before_close(beast::tcp_stream& stream) {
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
      logging::debug(kTarget, "response body failed", {{"error", e.what()}});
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

}  // namespace agent_core::http
