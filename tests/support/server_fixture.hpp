#pragma once
// The HTTP server in process for tests: a router served on 127.0.0.1 at an ephemeral port, on an
// io_context of its own, until the fixture goes.
#include <memory>
#include <stdexcept>
#include <utility>

#include "http/router.hpp"
#include "http/server.hpp"
#include "runtime/task.hpp"
#include "support/io_runner.hpp"

namespace korven_test {

class ServerFixture {
 public:
  explicit ServerFixture(agent_core::http::Router router,
                         agent_core::http::ServerOptions options = {}, unsigned threads = 4)
      : io_(threads) {
    auto bound =
        io_.run(agent_core::http::Listener::bind(io_.executor(), "127.0.0.1:0", io_.pool()));
    if (!bound.ok()) throw std::runtime_error(bound.error().render());
    port_ = bound->port();
    task_ = agent_core::runtime::spawn(
        io_.executor(), "http",
        agent_core::http::serve(std::move(bound.value()),
                                std::make_shared<const agent_core::http::Router>(std::move(router)),
                                options));
  }
  uint16_t port() const { return port_; }
  IoRunner& io() { return io_; }

 private:
  IoRunner io_;
  uint16_t port_ = 0;
  agent_core::runtime::JoinHandle<agent_core::Result<void>> task_;
};

}  // namespace korven_test
