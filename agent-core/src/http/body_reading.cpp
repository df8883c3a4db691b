#include "http/body_reading.hpp"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <utility>

#include "http/request_reading.hpp"

namespace agent_core::http {

namespace {

// The bodies being read at once have used up their budget: refused without a word.
Response budget_exhausted() {
  return Response::empty(503);
}

}  // namespace

asio::awaitable<BodyTaken> take_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                     bhttp::request_parser<bhttp::empty_body>& parser,
                                     Request& request, const Router::Resolved& resolved,
                                     Expectation expects, BodyBudget::Lease& lease,
                                     const ServerOptions& options) {
  BodyTaken taken;
  if (parser.is_done()) co_return taken;
  stream.expires_after(options.body_timeout);
  boost::system::error_code ec;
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
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinueLine), use_tuple);
        if (wec) {
          taken.close = true;
          co_return taken;
        }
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
    // A route that takes no body reads and drops a small one, so that its connection can
    // carry the next request. A larger one is left unread (a declared length at once, a
    // chunked body once it has grown past the bound), and so is the body of a client that
    // waits for leave to send it, which it never gets here: the answer comes without it.
    // Nor is any body read that a guard refused: its request has no credentials.
    bhttp::request_parser<discard_body> drop{std::move(parser)};
    auto declared = drop.content_length();
    if ((!declared || *declared <= kDiscardLimit) && expects != Expectation::Continue &&
        !resolved.body_refused) {
      drop.body_limit(kDiscardLimit);
      ec = co_await read_body(
          stream, buffer, drop, [](std::size_t) { return true; }, refused);
      if (ec == bhttp::error::body_limit) {
        ec = {};
        taken.body_unread = true;
      }
    } else {
      taken.body_unread = true;
    }
  }
  // A body given up on is held nowhere while its refusal drains (the drain drops what comes),
  // so its share goes back before the refusal, not a second later.
  if (refused) {
    lease.release();
    taken.close = true;
    taken.refusal = budget_exhausted();
  } else if (ec) {
    lease.release();
    taken.close = true;
    taken.refusal = unreadable_request_reply(ec);
  }
  co_return taken;
}

}  // namespace agent_core::http
