// Binding the listen address: the name lookup and the first address that binds.
#include "http/listener.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "base/host_port.hpp"
#include "http/socket_address.hpp"
#include "http/wire.hpp"
#include "runtime/blocking.hpp"

namespace agent_core::http {

// Errors of the system and generic categories carry an errno value, which goes to os_error_text;
// any other category uses the error code's own message.
std::string io_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

// These members are defined here, where ListenSocket is complete, because the unique_ptr's deleter
// needs the full type.
Listener::Listener(std::unique_ptr<ListenSocket> socket) : socket_(std::move(socket)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

uint16_t Listener::port() const {
  return socket_->acceptor.local_endpoint().port();
}

bool Listener::loopback() const {
  auto ep = socket_->acceptor.local_endpoint();
  // The address actually bound is judged, so a name such as "localhost" counts by what it resolved
  // to.
  return is_loopback(SocketAddress{ep.address().to_string(), ep.port(), ep.address().is_v6()});
}

std::string Listener::local_endpoint() const {
  auto ep = socket_->acceptor.local_endpoint();
  if (ep.address().is_v6())
    return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

namespace {

// Looks up host:port with the system resolver. Runs on the blocking pool.
Result<std::vector<tcp::endpoint>> lookup(const std::string& address) {
  auto split = split_host_port(address);
  if (!split) return std::move(split).error();
  const std::string& host = split->host;
  const uint16_t port = split->port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // No service is passed, so each endpoint gets its port from the split text afterwards.
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno, not in the resolver's own code.
    std::string text = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : gai_strerror(rc);
    return Error("failed to lookup address information: " + text);
  }
  std::vector<tcp::endpoint> out;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      tcp::endpoint ep;
      // The resolved sockaddr, family included, is copied into the endpoint's storage. Families
      // other than IPv4 and IPv6 are skipped.
      std::memcpy(ep.data(), ai->ai_addr, sizeof(sockaddr_in));
      ep.port(port);
      out.push_back(ep);
    } else if (ai->ai_family == AF_INET6) {
      tcp::endpoint ep(tcp::v6(), 0);
      std::memcpy(ep.data(), ai->ai_addr, sizeof(sockaddr_in6));
      ep.port(port);
      out.push_back(ep);
    }
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

asio::awaitable<Result<Listener>> Listener::bind(asio::any_io_executor executor,
                                                 std::string address, runtime::BlockingPool& pool) {
  std::vector<tcp::endpoint> endpoints;
  // An IP literal with a port is used as it stands, with no lookup on the blocking pool.
  if (auto sa = parse_socket_address(address)) {
    endpoints.emplace_back(asio::ip::make_address(sa->ip), sa->port);
  } else {
    // Capturing by reference is sound because `address` lives in the coroutine frame until the
    // blocking call returns.
    auto found = co_await runtime::run_blocking(pool, [&] { return lookup(address); });
    if (!found.ok()) co_return std::move(found).error();
    endpoints = std::move(found.value());
  }
  std::optional<Error> last;
  for (const auto& ep : endpoints) {
    // Each attempt has its own acceptor, which is closed when it leaves scope if that attempt
    // fails.
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    // The kernel caps the backlog at its somaxconn, so asking for the most gets the system's own
    // limit.
    if (!ec) acceptor.listen(std::numeric_limits<int>::max(), ec);
    // Any failed step moves on to the next endpoint, keeping only the latest error.
    if (ec) {
      last = Error(io_error_text(ec));
      continue;
    }
    co_return Listener(std::make_unique<ListenSocket>(std::move(acceptor)));
  }
  // An empty lookup result leaves `last` unset, which gives the generic message.
  if (last) co_return *last;
  co_return Error("could not resolve to any address");
}

}  // namespace agent_core::http
