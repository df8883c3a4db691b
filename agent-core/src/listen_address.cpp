#include "listen_address.hpp"

#include "http/socket_address.hpp"

namespace agent_core {

Result<ListenAddress> split_listen_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error("invalid socket address");
  std::string_view host = text.substr(0, colon);
  auto port = http::parse_port(text.substr(colon + 1));
  if (!port) return Error("invalid port value");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // No lookup takes an empty name: refused here rather than by the resolver at bind.
  if (host.empty()) return Error("invalid socket address");
  return ListenAddress{std::string(host), *port};
}

}  // namespace agent_core
