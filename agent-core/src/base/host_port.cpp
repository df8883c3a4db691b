/*
 * Splits a listen address into host and port without resolving anything. It checks the port's
 * range, takes brackets off the host and refuses an empty host.
 */
#include "base/host_port.hpp"

#include <optional>

#include "text/format.hpp"

namespace agent_core {

namespace {
std::optional<uint16_t> parse_port(std::string_view text) {
  auto v = text::parse_u64(text);
  // Refuses an empty port, a leading '+', and any value above 65535. Text that parse_u64 itself
  // rejects fails too.
  if (!v || text.empty() || text.front() == '+' || *v > 65535) return std::nullopt;
  return static_cast<uint16_t>(*v);
}
}  // namespace

Result<HostPort> split_host_port(std::string_view text) {
  // Splitting at the last colon lets "[::1]:80" give host "::1" and port 80. An unbracketed
  // "::1:80" also splits to "::1" and 80, but with bracketed false.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error("invalid socket address");
  std::string_view host = text.substr(0, colon);
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return Error("invalid port value");
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // No lookup takes an empty name: refused here rather than by the resolver at bind.
  if (host.empty()) return Error("invalid socket address");
  return HostPort{std::string(host), *port, bracketed};
}

}  // namespace agent_core
