#pragma once
// The bound listen address a server accepts on.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace agent_core::runtime {
class BlockingPool;
}

namespace agent_core::http {

class Router;
struct ServerOptions;
// The wire library's socket, kept out of this header (http/wire.hpp).
struct ListenSocket;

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

 private:
  explicit Listener(std::unique_ptr<ListenSocket> socket);
  std::unique_ptr<ListenSocket> socket_;
  friend boost::asio::awaitable<Result<void>> serve(Listener, std::shared_ptr<const Router>,
                                                    ServerOptions);
};

}  // namespace agent_core::http
