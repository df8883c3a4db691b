/*
 * Speaks HTTP/1.1 to a loopback server over a blocking socket. Connection keeps buf_, the bytes
 * received but not yet consumed. fill() alone reads the socket and appends to buf_, read_line()
 * and read_exact() take from its front, and the reply parsers build on those under a deadline.
 * Once fill() sees the stream end it sets eof_, plus reset_ for a reset, and never reads the
 * socket again, though bytes already buffered stay readable.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace korven_test {

namespace {
// Folds only 'A' to 'Z' to lower case by adding 32; every other byte must match exactly, and
// strings of different lengths never match.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}
}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (ieq(n, name)) return v;
  return std::nullopt;
}

std::size_t HttpReply::count(std::string_view name) const {
  std::size_t c = 0;
  for (const auto& h : headers) c += ieq(h.first, name) ? 1 : 0;
  return c;
}

Connection Connection::open(uint16_t port, std::chrono::milliseconds, int receive_buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  if (receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(e));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Connection(fd);
}

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buf_(std::move(other.buf_)), eof_(other.eof_) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

// send() may take only part of the view, so the rest is retried. EINTR repeats the call, while 0
// or any other error throws. MSG_NOSIGNAL reports a closed peer as an error rather than raising
// SIGPIPE.
void Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      throw std::runtime_error("send failed");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool Connection::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A deadline already past returns at once; one under a millisecond away truncates to 0 ms, so
    // poll() only checks without waiting.
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 is an orderly close and below 0 an error; both end the stream for good, and only
    // ECONNRESET counts as a reset.
    if (n <= 0) {
      eof_ = true;
      reset_ = n < 0 && errno == ECONNRESET;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

// On failure the bytes already gathered stay in buf_ and nothing is consumed.
std::optional<std::string> Connection::read_exact(std::size_t n,
                                                  std::chrono::steady_clock::time_point d) {
  while (buf_.size() < n)
    if (!fill(d)) return std::nullopt;
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

// Only CRLF ends a line; a bare LF stays inside it.
std::optional<std::string> Connection::read_line(std::chrono::steady_clock::time_point d) {
  for (;;) {
    auto pos = buf_.find("\r\n");
    if (pos != std::string::npos) {
      std::string line = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      return line;
    }
    if (!fill(d)) return std::nullopt;
  }
}

std::optional<HttpReply> Connection::read_head(std::chrono::milliseconds timeout) {
  auto d = std::chrono::steady_clock::now() + timeout;
  auto status_line = read_line(d);
  if (!status_line) return std::nullopt;
  HttpReply r;
  auto sp = status_line->find(' ');
  if (sp == std::string::npos) return std::nullopt;
  r.version = status_line->substr(0, sp);
  // The code is the three characters after the first space, so "HTTP/1.1 404 Not Found" gives 404;
  // a non-numeric code makes std::stoi throw.
  r.status = std::stoi(status_line->substr(sp + 1, 3));
  for (;;) {
    auto line = read_line(d);
    if (!line) return std::nullopt;
    if (line->empty()) break;
    auto colon = line->find(':');
    std::string name = line->substr(0, colon);
    std::string value = colon == std::string::npos ? "" : line->substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    r.headers.emplace_back(std::move(name), std::move(value));
  }
  return r;
}

std::optional<std::string> Connection::read_chunk(std::chrono::milliseconds timeout) {
  auto d = std::chrono::steady_clock::now() + timeout;
  auto size_line = read_line(d);
  if (!size_line) return std::nullopt;
  // The size is hexadecimal, and std::stoul stops at the first non-hex character, so "1a;ext"
  // gives 26 bytes.
  std::size_t size = std::stoul(*size_line, nullptr, 16);
  auto data = read_exact(size, d);
  if (!data) return std::nullopt;
  auto crlf = read_line(d);
  // The data must be followed by an empty line, so "0\r\n\r\n" yields "" while a last chunk
  // followed by trailers yields nothing.
  if (!crlf || !crlf->empty()) return std::nullopt;
  return data;
}

std::optional<HttpReply> Connection::read_reply(bool head_request,
                                                std::chrono::milliseconds timeout) {
  // One deadline covers the whole reply: each chunk gets only what is left of it.
  auto d = std::chrono::steady_clock::now() + timeout;
  auto r = read_head(timeout);
  if (!r || head_request) return r;
  // Chunked framing is checked before Content-Length, so it wins when both are sent.
  if (auto te = r->header("transfer-encoding"); te && ieq(*te, "chunked")) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          d - std::chrono::steady_clock::now());
      auto c = read_chunk(left);
      if (!c) return std::nullopt;
      if (c->empty()) break;
      r->body += *c;
    }
  } else if (auto cl = r->header("content-length")) {
    auto body = read_exact(std::stoul(*cl), d);
    if (!body) return std::nullopt;
    r->body = std::move(*body);
  } else {
    // Without framing the body is every byte received until close or the deadline, including any
    // that arrived together with the head.
    while (fill(d)) {
    }
    r->body = std::move(buf_);
    buf_.clear();
  }
  return r;
}

// Any new byte before the end makes this false at once, and so do bytes already buffered but
// unread; a timeout without EOF is false too.
bool Connection::closed_within(std::chrono::milliseconds timeout) {
  auto d = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    std::size_t before = buf_.size();
    if (!fill(d)) break;
    if (buf_.size() != before) return false;
  }
  return eof_ && buf_.empty();
}

bool Connection::silent_for(std::chrono::milliseconds timeout) {
  if (!buf_.empty()) return false;
  auto d = std::chrono::steady_clock::now() + timeout;
  bool got = fill(d);
  return !got && !eof_;
}

bool Connection::reset_within(std::chrono::milliseconds timeout) {
  auto d = std::chrono::steady_clock::now() + timeout;
  while (fill(d)) {
  }
  return reset_;
}

void Connection::half_close() {
  ::shutdown(fd_, SHUT_WR);
}

HttpReply request(uint16_t port, std::string_view method, std::string_view target,
                  std::string_view extra, std::string_view body) {
  Connection c = Connection::open(port);
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  req.append("Connection: close\r\n").append(extra);
  // Content-Length is sent for any non-empty body and for every POST, so an empty POST carries
  // "Content-Length: 0".
  if (!body.empty() || method == "POST")
    req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  req.append("\r\n").append(body);
  c.send(req);
  auto r = c.read_reply(method == "HEAD");
  return r ? *r : HttpReply{};
}

}  // namespace korven_test
