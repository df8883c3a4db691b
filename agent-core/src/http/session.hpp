#pragma once
// One connection's session: its requests read, answered and written in turn until it ends.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>

#include "http/body_budget.hpp"
#include "http/connections.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/stream_slots.hpp"
#include "http/wire.hpp"

namespace agent_core::http {

asio::awaitable<void> session(std::shared_ptr<beast::tcp_stream> connection,
                              RegisteredConnection registered, std::shared_ptr<const Router> router,
                              std::shared_ptr<StreamSlots> streams,
                              std::shared_ptr<BodyBudget> budget, ServerOptions options);

}  // namespace agent_core::http
