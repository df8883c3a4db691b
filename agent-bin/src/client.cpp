/*
 * A small HTTP/1.1 GET client for the agent's own listener, over a plain TCP socket, with JSON
 * decoding of the replies. create turns a listen address into a base URL. http_get appends a path,
 * parses the URL with parse_url, hands host and port to parse_socket_address, connects without
 * blocking, and sends one request with "Connection: close". It then reads until the peer closes,
 * within a total time budget and a size cap, and split_reply extracts the status code and the
 * body. fetch_status and fetch_orchestrator_metrics decode that body into typed snapshots.
 */
#include "client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.hpp"
#include "http/socket_address.hpp"
#include "json/json.hpp"
#include "orchestrator_json.hpp"
#include "status/status_json.hpp"
#include "text/format.hpp"

namespace korven_core {

using agent_core::Error;
using agent_core::Result;

namespace {

Error os_error(int err) {
  return Error(agent_core::os_error_text(err));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

using Clock = std::chrono::steady_clock;

// Caps each poll wait at the per-operation timeout and at zero. For example, 3000 ms left with a
// 1000 ms cap gives 1000, and a passed deadline gives 0, so poll returns at once.
int remaining_ms(Clock::time_point deadline, std::chrono::milliseconds cap) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left > cap) left = cap;
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

AgentClient AgentClient::create(std::string_view listen_address, ClientLimits limits) {
  std::string url;
  if (!listen_address.starts_with("http://") && !listen_address.starts_with("https://"))
    url = "http://";
  url.append(listen_address);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return AgentClient(std::move(url), limits);
}

Result<ParsedUrl> parse_url(std::string_view url) {
  ParsedUrl parsed;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return Error("relative URL without a base");
  parsed.scheme = lower(url.substr(0, sep));
  for (char c : parsed.scheme) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      return Error("relative URL without a base");
  }
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  std::string_view port_text;
  // Bracketed IPv6 hosts keep their brackets and their case. Anything after "]" must be ":"
  // followed by the port.
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error("invalid IPv6 address");
    parsed.host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error("invalid IPv6 address");
      port_text = after.substr(1);
    }
  } else {
    // With no colon, npos makes substr take the whole authority as the host and leaves the port
    // empty.
    size_t colon = authority.rfind(':');
    parsed.host = lower(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  bool special = parsed.scheme == "http" || parsed.scheme == "https";
  if (parsed.host.empty() && special) return Error("empty host");
  if (!port_text.empty()) {
    // Digits only, so "+80" or " 80" are refused before the 0–65535 range check.
    for (char c : port_text)
      if (c < '0' || c > '9') return Error("invalid port number");
    auto port = agent_core::text::parse_u64(port_text);
    if (!port || *port > 65535) return Error("invalid port number");
    parsed.port = static_cast<uint16_t>(*port);
  } else {
    parsed.port = parsed.scheme == "https" ? 443 : 80;
  }
  size_t path_end = tail.find_first_of("?#");
  parsed.path = std::string(tail.substr(0, path_end));
  if (parsed.path.empty()) parsed.path = "/";
  return parsed;
}

// The reply is sanitized before splitting, so the body is the sanitized text. Without a blank
// line, the whole text is the head and the body stays empty.
RawReply split_reply(std::string_view bytes) {
  std::string text = agent_core::text::sanitize_utf8(bytes);
  RawReply reply;
  size_t sep = text.find("\r\n\r\n");
  std::string_view head =
      sep == std::string::npos ? std::string_view(text) : std::string_view(text).substr(0, sep);
  if (sep != std::string::npos) reply.body = text.substr(sep + 4);
  auto is_ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  size_t i = 0, word = 0;
  while (i < head.size()) {
    while (i < head.size() && is_ws(head[i])) ++i;
    size_t start = i;
    while (i < head.size() && !is_ws(head[i])) ++i;
    // The second whitespace-separated word of the head is the status: "HTTP/1.1 404 Not Found"
    // gives 404. A non-numeric or too-large word leaves the default status.
    if (i > start && ++word == 2) {
      auto status = agent_core::text::parse_u64(head.substr(start, i - start));
      if (status && *status <= 65535) reply.status = static_cast<uint16_t>(*status);
      break;
    }
  }
  return reply;
}

Result<RawReply> AgentClient::http_get(std::string_view path) const {
  const std::string url = base_url_ + std::string(path);
  auto parsed = parse_url(url);
  if (!parsed.ok()) return std::move(parsed).error().context("parsing URL");
  if (parsed->host.empty()) return Error("missing host in " + url);
  const std::string address = parsed->host + ":" + std::to_string(parsed->port);
  auto numeric = agent_core::http::parse_socket_address(address);
  if (!numeric) return Error("invalid socket address syntax").context("resolving address");
  sockaddr_storage sa{};
  const socklen_t sa_len = agent_core::http::to_sockaddr(*numeric, sa);

  // A single deadline covers connect, send and read together, while each poll waits at most
  // io_timeout.
  const auto deadline = Clock::now() + limits_.request_budget;
  agent_core::UniqueFd sock(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return os_error(errno).context("connecting to agent");
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&sa), sa_len) != 0) {
    // A non-blocking connect normally reports EINPROGRESS. Writability then signals completion,
    // and SO_ERROR holds the outcome.
    if (errno != EINPROGRESS) return os_error(errno).context("connecting to agent");
    pollfd p{sock.get(), POLLOUT, 0};
    int rc = ::poll(&p, 1, remaining_ms(deadline, limits_.io_timeout));
    if (rc == 0) return os_error(ETIMEDOUT).context("connecting to agent");
    int err = 0;
    socklen_t err_len = sizeof err;
    ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &err_len);
    // If poll itself failed, its errno replaces the SO_ERROR result.
    if (rc < 0) err = errno;
    if (err != 0) return os_error(err).context("connecting to agent");
  }

  const std::string request = "GET " + parsed->path + " HTTP/1.1\r\nHost: " + parsed->host +
                              "\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  while (sent < request.size()) {
    pollfd p{sock.get(), POLLOUT, 0};
    int rc = ::poll(&p, 1, remaining_ms(deadline, limits_.io_timeout));
    if (rc <= 0) return os_error(rc == 0 ? ETIMEDOUT : errno).context("sending request");
    // MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising SIGPIPE in this process.
    ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return os_error(errno).context("sending request");
    }
    sent += static_cast<size_t>(n);
  }

  std::string bytes;
  char buffer[1024];
  while (true) {
    if (Clock::now() >= deadline) {
      return Error("no complete reply within " + std::to_string(limits_.request_budget.count()) +
                   " ms")
          .context("reading response");
    }
    pollfd p{sock.get(), POLLIN, 0};
    int rc = ::poll(&p, 1, remaining_ms(deadline, limits_.io_timeout));
    if (rc == 0) continue;  // a read time-out is not an error: try again until the budget ends
    if (rc < 0) {
      if (errno == EINTR) continue;
      return os_error(errno).context("reading response");
    }
    ssize_t n = ::recv(sock.get(), buffer, sizeof buffer, 0);
    // Zero bytes means the peer closed, which is where the reply ends under "Connection: close".
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno == ECONNRESET) break;  // what arrived before the reset is the reply
      return os_error(errno).context("reading response");
    }
    // The cap is checked before appending, so a reply of exactly max_reply_bytes is accepted and
    // one byte more is refused.
    if (bytes.size() + static_cast<size_t>(n) > limits_.max_reply_bytes) {
      return Error("reply larger than " + std::to_string(limits_.max_reply_bytes) + " bytes")
          .context("reading response");
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return split_reply(bytes);
}

Result<agent_core::status::StatusSnapshot> AgentClient::fetch_status() const {
  auto reply = http_get("/status");
  if (!reply.ok()) return std::move(reply).error();
  // Only 404 is turned into an error here; any other status still goes on to JSON parsing.
  if (reply->status == 404) return Error("requesting /status: 404");
  auto snapshot = agent_core::json::read<agent_core::status::StatusSnapshot>(reply->body);
  if (!snapshot.ok()) return std::move(snapshot).error().context("parsing status JSON");
  return std::move(snapshot).value();
}

Result<korven_orchestrator::PubMetrics> AgentClient::fetch_orchestrator_metrics() const {
  auto reply = http_get("/orchestrator/metrics");
  if (!reply.ok()) return std::move(reply).error();
  // A 404 yields default, empty metrics, so an agent without this route reads as having no
  // orchestrator metrics rather than failing.
  if (reply->status == 404) return korven_orchestrator::PubMetrics{};
  auto metrics = agent_core::json::read<korven_orchestrator::PubMetrics>(reply->body);
  if (!metrics.ok()) return std::move(metrics).error().context("parsing orchestrator metrics");
  return std::move(metrics).value();
}

}  // namespace korven_core
