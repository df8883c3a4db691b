#pragma once
// A tiny HTTP server on 127.0.0.1 for tests: answers every request with a canned reply, and can
// delay, reset the connection, send raw bytes or never answer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korven_test {

struct CannedReply {
  int status = 200;
  std::string reason = "OK";
  std::string content_type = "text/plain";  // empty: no Content-Type header
  std::string body;
  std::chrono::milliseconds delay{0};
  // When set, these bytes are sent instead of a formed reply.
  std::string raw;
  bool reset = false;            // close with RST right after reading the request
  bool never_answer = false;     // read the request and then hold the connection silently
  bool hold_after_send = false;  // send the reply, then hold the connection open silently
};

class CannedHttpServer {
 public:
  CannedHttpServer();
  ~CannedHttpServer();
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/metrics") const;
  void set_reply(CannedReply reply);
  int requests() const { return requests_.load(); }
  // The raw head of the last request received.
  std::string last_request() const;

 private:
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  // Shared with the request being answered, so that a large body is never copied to send it.
  std::shared_ptr<const CannedReply> reply_ = std::make_shared<const CannedReply>();
  std::string last_request_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace korven_test
