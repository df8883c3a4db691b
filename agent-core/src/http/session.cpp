#include "http/session.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/logging.hpp"
#include "http/body_reading.hpp"
#include "http/reply_writing.hpp"
#include "http/request_reading.hpp"
#include "http/request_rules.hpp"

namespace agent_core::http {

asio::awaitable<void> session(std::shared_ptr<beast::tcp_stream> connection,
                              RegisteredConnection registered, std::shared_ptr<const Router> router,
                              std::shared_ptr<StreamSlots> streams,
                              std::shared_ptr<BodyBudget> budget, ServerOptions options) {
  // What the connection held is free once it ends, however it ends.
  struct EndNotice {
    const std::function<void()>& notify;
    ~EndNotice() {
      if (notify) notify();
    }
  } end_notice{options.when_memory_freed};
  beast::tcp_stream& stream = *connection;
  // A refusal waits on its client (its write, its drain), so a fresh connection begins to wait
  // first. Every refusal, of a header or of a body being read, goes through here.
  auto refuse = [&](Response refusal, unsigned version) -> asio::awaitable<void> {
    registered.awaiting_client();
    co_await refuse_and_close(stream, options, std::move(refusal), version);
  };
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
    if (ec || !parser.is_done()) registered.awaiting_client();
    if (ec == bhttp::error::need_more)
      ec = co_await read_header(stream, buffer, parser, options, counter, too_many_fields);
    if (too_many_fields) {
      co_await refuse(Response::empty(431), 11);
      break;
    }
    if (ec) {
      if (auto reply = unreadable_request_reply(ec)) co_await refuse(std::move(*reply), 11);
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
      co_await refuse(std::move(*refused), version);
      break;
    }
    const Expectation expects = expectation_of(request.headers, version);
    if (expects == Expectation::Unmet) {
      co_await refuse(reject_expectation(), version);
      break;
    }
    Router::Resolved resolved = router->resolve(request);
    BodyBudget::Lease lease(budget);
    BodyTaken body =
        co_await take_body(stream, buffer, parser, request, resolved, expects, lease, options);
    if (body.close) {
      if (body.refusal) co_await refuse(std::move(*body.refusal), version);
      break;
    }
    if (body.body_unread) keep_alive = false;
    parser_slot.reset();
    if (!registered.answering()) break;  // closed meanwhile to make room
    request.take_stream_slot = [&streams] {
      StreamSlots::Claim claim = streams->take();
      if (claim.warn)
        logging::warn(kTarget, "stream limit reached; refusing new event streams and exports",
                      {{"limit", std::to_string(streams->share())}});
      return claim.slot;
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
        logging::debug(kTarget, "request handler failed", {{"error", e.what()}});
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
      // closed to make room, like a connection waiting for a request, and holds no slot that
      // short requests need.
      if (!registered.waiting()) break;
      written =
          co_await write_plain(stream, options, std::move(response), version, keep_alive, head);
    }
    if (!written) break;
    if (body.body_unread) {
      // What was left unread may still be coming: it is dropped before the close, which would
      // otherwise reset the reply away, while the connection waits on its client.
      if (registered.waiting()) co_await drain_before_close(stream);
      break;
    }
    if (!keep_alive || !registered.waiting()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

}  // namespace agent_core::http
