#pragma once
// Writing a reply: a whole one (at once when the socket takes it), a streamed one piece by
// piece, and a refusal followed by its drain and close. The drain alone ends a connection whose
// reply has gone while the client may still be sending what was not read.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/router.hpp"
#include "http/server.hpp"
#include "http/wire.hpp"

namespace agent_core::http {

asio::awaitable<bool> write_plain(beast::tcp_stream& stream, const ServerOptions& options,
                                  Response res, unsigned version, bool keep_alive, bool head);
asio::awaitable<void> refuse_and_close(beast::tcp_stream& stream, const ServerOptions& options,
                                       Response refusal, unsigned version);
asio::awaitable<void> drain_before_close(beast::tcp_stream& stream);
bool client_gone(beast::tcp_stream& stream);
asio::awaitable<bool> write_streamed(beast::tcp_stream& stream, const ServerOptions& options,
                                     Response res, unsigned version, bool& keep_alive, bool head);

}  // namespace agent_core::http
