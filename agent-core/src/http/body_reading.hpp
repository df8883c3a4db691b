#pragma once
// What becomes of a request's body once its header is taken: read into the request within the
// budget (after a 100-continue when asked), read and dropped, or left unread.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "http/body_budget.hpp"
#include "http/request_rules.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/wire.hpp"

namespace agent_core::http {

struct BodyTaken {
  // The connection ends here, after `refusal` when there is one.
  bool close = false;
  std::optional<Response> refusal;
  // The body, or the rest of it, is left unread: it may still be coming when the connection
  // closes after the reply.
  bool body_unread = false;
};

// Takes the body that follows the header in `parser`, if any, into `request.body` when the
// route takes one; `lease` holds its share of the budget until the request ends.
asio::awaitable<BodyTaken> take_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                     bhttp::request_parser<bhttp::empty_body>& parser,
                                     Request& request, const Router::Resolved& resolved,
                                     Expectation expects, BodyBudget::Lease& lease,
                                     const ServerOptions& options);

}  // namespace agent_core::http
