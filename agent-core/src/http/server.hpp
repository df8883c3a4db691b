#pragma once
// The HTTP/1.1 server: serving a Router on a bound Listener, one coroutine per connection. The
// wire library stays inside http/server.cpp and the parts it is split into (listener, request
// reading, body reading, write watch, reply writing, session).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/result.hpp"
#include "http/body_budget.hpp"
#include "http/listener.hpp"
#include "http/router.hpp"

namespace agent_core::http {

// The rules these enforce, as a user meets them, are in the README's "HTTP interface".
struct ServerOptions {
  std::size_t body_limit = kBodyLimit;
  // Bytes of bodies being read at once across every connection; a request beyond it gets 503
  // and a close.
  std::size_t body_budget = kBodyBudget;
  // From the connection's start or, on a kept connection, from the request's first byte.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // From the end of the header.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  // Time without progress only: a client that goes on taking bytes, however slowly, keeps its
  // reply.
  std::chrono::milliseconds write_timeout{std::chrono::minutes(1)};
  // After a transient accept failure (descriptors or memory exhausted, say).
  std::chrono::milliseconds accept_retry_pause{std::chrono::seconds(1)};
  // Open connections at most (http/connections.hpp); 0 derives the bound from the descriptor
  // limit (http/descriptor_shares.hpp). Streamed replies hold at most half of it.
  std::size_t max_connections = 0;
  // Descriptors the handlers keep open at once (files their streamed replies read), left free
  // when the bound is derived.
  std::size_t held_by_handlers = 0;
  // Runs each time a connection ends (it may have held a large header or body), each time one
  // gives back the buffer a large header grew (on the connection's thread), and each time the
  // last open streamed reply ends (on the thread that ended it). Must be cheap.
  std::function<void()> when_memory_freed;
  // The executor each accepted connection runs on, a loop run by one thread (so no strand is
  // needed); empty: a strand of the listener's. Asked once per connection, on the accepting
  // thread.
  std::function<boost::asio::any_io_executor()> connection_executor;
};

// Accepts connections until the listener fails for good; each connection runs its own
// coroutine. Transient accept failures (ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM, EPROTO,
// EPERM) are logged and retried after a pause. Returns the accept error that ended it.
boost::asio::awaitable<Result<void>> serve(Listener listener, std::shared_ptr<const Router> router,
                                           ServerOptions options = {});

}  // namespace agent_core::http
