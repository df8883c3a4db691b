// The accept loop: admission against the connection and socket budgets, and each session's start.
#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cerrno>
#include <functional>
#include <optional>

#include "base/logging.hpp"
#include "http/body_budget.hpp"
#include "http/connections.hpp"
#include "http/descriptor_shares.hpp"
#include "http/session.hpp"
#include "http/stream_slots.hpp"
#include "http/wire.hpp"

namespace agent_core::http {

namespace {

// Connections taken in one wake of the accept loop at most, so that a flood of them cannot
// keep the loop's thread from the connections already open.
constexpr std::size_t kAcceptsPerWake = 256;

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

// Closing a connection dropped to make room runs on that connection's executor (its strand, or
// its loop of one thread), where its session is the only other user of the stream.
std::function<void()> close_on_its_executor(const std::shared_ptr<beast::tcp_stream>& connection) {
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
  tcp::acceptor& acceptor = listener.socket_->acceptor;
  auto executor = acceptor.get_executor();
  asio::steady_timer pause(executor);
  const ConnectionBudget limits =
      options.max_connections > 0
          ? ConnectionBudget{options.max_connections, spare_sockets(options.max_connections)}
          : connection_budget_from_rlimit(options.held_by_handlers);
  auto registry = std::make_shared<ConnectionRegistry>(limits.bound);
  auto streams = std::make_shared<StreamSlots>(limits.bound, std::chrono::steady_clock::now,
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
      auto admission = registry->admit(close_on_its_executor(connection));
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
      asio::post(ex,
                 [ex, task = session(std::move(connection),
                                     RegisteredConnection{registry, std::move(admission.handle)},
                                     router, streams, budget, options)]() mutable {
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
