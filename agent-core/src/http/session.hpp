#pragma once
// One connection's session: its requests read, answered and written in turn until it ends.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>

#include "http/body_budget.hpp"
#include "http/connections.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/wire.hpp"

namespace agent_core::http {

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

asio::awaitable<void> session(std::shared_ptr<beast::tcp_stream> connection,
                              Registration registration, std::shared_ptr<const Router> router,
                              std::shared_ptr<BodyBudget> budget, ServerOptions options);

}  // namespace agent_core::http
