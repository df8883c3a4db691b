/*
 * Serves canned HTTP replies on a loopback port that the kernel picks, from one background thread
 * started in the constructor. That thread polls the listening socket and answers each accepted
 * connection in turn. For each one it reads the request head and takes the current reply under the
 * mutex. It then sends, resets, delays or holds the connection as that reply says. set_reply swaps
 * in a new shared reply that later requests see, and the destructor stops the thread before it
 * closes the listener and every held connection.
 */
#include "support/canned_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace korven_test {

namespace {
// Both pieces in one stream of sends, as if they were one text, without joining them.
void send_all(int fd, std::string_view head, std::string_view body) {
  // sendmsg may send only part of what it is given, so the loop repeats until both views are
  // empty; a failed or zero-byte send gives up silently.
  while (!head.empty() || !body.empty()) {
    iovec pieces[2] = {{const_cast<char*>(head.data()), head.size()},
                       {const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = 2;
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n <= 0) return;
    auto sent = static_cast<size_t>(n);
    // Sent bytes come off the head first: with a 10-byte head, a 100-byte body and 25 bytes sent,
    // 10 come off the head and 15 off the body.
    const size_t from_head = std::min(sent, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(sent - from_head);
  }
}
}  // namespace

CannedHttpServer::CannedHttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one it chose.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("bind/listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last, once listen_fd_ and port_ are set, because serve reads listen_fd_.
  thread_ = std::thread([this] { serve(); });
}

CannedHttpServer::~CannedHttpServer() {
  // Setting stop_ ends serve's loop within one 50 ms poll and any reply delay within 10 ms; the
  // join must come before the fds the thread uses are closed.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
  for (int fd : held_) ::close(fd);
}

std::string CannedHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void CannedHttpServer::set_reply(CannedReply reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::make_shared<const CannedReply>(std::move(reply));
}

std::string CannedHttpServer::last_request() const {
  std::lock_guard lock(mutex_);
  return last_request_;
}

void CannedHttpServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout lets the loop see stop_; connections are handled one at a time on this
    // thread, so a delayed reply holds up the next accept.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
  }
}

void CannedHttpServer::handle(int fd) {
  std::string head;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Reads until the blank line that ends the head, until the peer closes or fails, or until 5
  // seconds pass; body bytes that arrive in the same recv stay in head.
  while (head.find("\r\n\r\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  std::shared_ptr<const CannedReply> shared;
  {
    std::lock_guard lock(mutex_);
    // Copying the shared pointer under the lock keeps this reply alive while it is sent, even if
    // set_reply replaces it meanwhile.
    shared = reply_;
    last_request_ = head;
  }
  const CannedReply& reply = *shared;
  ++requests_;
  if (reply.never_answer) {
    // Held connections stay open until the destructor closes them.
    held_.push_back(fd);
    return;
  }
  if (reply.reset) {
    // Linger on with a zero timeout makes close send RST instead of an orderly FIN.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    return;
  }
  auto until = std::chrono::steady_clock::now() + reply.delay;
  // The wait also checks stop_, so the destructor never waits out a long delay.
  while (!stop_ && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!reply.raw.empty()) {
    send_all(fd, reply.raw, {});
  } else {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    send_all(fd, out, reply.body);
  }
  if (reply.hold_after_send) {
    held_.push_back(fd);
    return;
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace korven_test
