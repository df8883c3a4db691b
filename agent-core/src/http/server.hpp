#pragma once
// The HTTP/1.1 server: binding the listen address and serving a Router, one coroutine per
// connection. The wire library stays inside http/server.cpp and the parts it is split into
// (listener, request reading, body reading, write watch, reply writing, session).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "http/body_budget.hpp"
#include "http/router.hpp"

namespace agent_core::runtime {
class BlockingPool;
}

namespace agent_core::http {

struct ServerOptions {
  std::size_t body_limit = kBodyLimit;
  // Bodies being read at once, in bytes across every connection: a declared length is taken
  // before the body's first byte, a chunked body as it grows. A request beyond it gets 503 and
  // its connection is closed. Only routes that take a body read one (a guard such as the
  // bearer check first); elsewhere a body up to 8 KiB is dropped, a larger one left unread and
  // the connection closed after the reply.
  std::size_t body_budget = kBodyBudget;
  // A request's header must be complete this long after the connection opened or, on a kept
  // connection, after the request's first byte.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
  // A kept connection that starts no further request in this long is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // The body must be complete this long after its header.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  // A reply whose client takes none of the bytes waiting for it in this long has its connection
  // reset; a client that goes on taking bytes, however slowly, keeps its reply.
  std::chrono::milliseconds write_timeout{std::chrono::minutes(1)};
  // Pause after a transient accept failure (descriptors or memory exhausted, a connection that
  // failed before it was taken).
  std::chrono::milliseconds accept_retry_pause{std::chrono::seconds(1)};
  // Open connections at most; 0 derives the bound from the descriptor limit and the descriptors
  // open when serving starts. Sockets of connections closed to make room count until closed,
  // within a small spare share; beyond it new connections wait in the listen queue. A connection
  // is fresh from its accept until its session first waits on its client (no whole request in
  // what had arrived, a body to read, a refusal to write) or takes its request to the handler;
  // a fresh one is never closed to make room. It counts as waiting from that first wait, or from
  // the end of its last response, until its next request is fully read, and while a whole (not
  // streamed) reply is written; at the bound the one that has waited longest is closed to make
  // room, and when that one is still fresh the accept loop waits for it instead. While its
  // handler runs and its streamed response is written (an event stream or an export for as long
  // as it lasts) it is busy and never closed for a newcomer; when every connection is busy a
  // newcomer is closed at once. Event streams and exports hold at most half the bound.
  std::size_t max_connections = 0;
  // Runs each time a connection ends (it may have held a large header or body), each time one
  // gives back the buffer a large header grew (on the connection's thread), and each time the
  // last open event stream or export ends (on the thread that ended it). Must be cheap.
  std::function<void()> when_memory_freed;
  // The executor each accepted connection runs on, a loop run by one thread (so no strand is
  // needed); empty: a strand of the listener's. Asked once per connection, on the accepting
  // thread.
  std::function<boost::asio::any_io_executor()> connection_executor;
};

class Listener {
 public:
  // Resolves `address` (an IP address with a port is used unchanged; other text is looked up
  // as host:port on the blocking pool) and binds the first resolved address that binds. The
  // listen backlog follows the system's somaxconn. The error is the last attempt's, or "could
  // not resolve to any address".
  static boost::asio::awaitable<Result<Listener>> bind(boost::asio::any_io_executor executor,
                                                       std::string address,
                                                       runtime::BlockingPool& pool);
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // The bound local port (useful with port 0).
  uint16_t port() const;
  // Whether the address bound is a loopback one: a name such as "localhost" is as loopback as
  // the address it resolved to.
  bool loopback() const;
  std::string local_endpoint() const;

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend boost::asio::awaitable<Result<void>> serve(Listener, std::shared_ptr<const Router>,
                                                    ServerOptions);
};

// Accepts connections until the listener fails for good; each connection runs its own
// coroutine. Each wake of the loop takes every connection already queued that the descriptor
// budget allows, up to a cap. A warning is logged when the connection bound is met, at most once
// a minute. Transient accept failures (ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM, EPROTO,
// EPERM) are logged and retried after a pause. Returns the accept error that ended it.
boost::asio::awaitable<Result<void>> serve(Listener listener, std::shared_ptr<const Router> router,
                                           ServerOptions options = {});

}  // namespace agent_core::http
