#pragma once
// A small blocking HTTP/1.1 client over loopback for tests: raw requests in, parsed replies
// out, with bounded waits. Reads chunked bodies piece by piece for streamed replies.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korven_test {

using namespace std::chrono_literals;

struct HttpReply {
  int status = 0;
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (ASCII case ignored), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

class Connection {
 public:
  // Connects to 127.0.0.1:port; throws std::runtime_error on failure. A `receive_buffer` other
  // than 0 fixes the socket's receive buffer at that many bytes before it connects, so that the
  // peer can send little ahead of what the test reads.
  static Connection open(uint16_t port, std::chrono::milliseconds timeout = 5000ms,
                         int receive_buffer = 0);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  void send(std::string_view bytes);
  // Status line and headers; nothing on timeout or close.
  std::optional<HttpReply> read_head(std::chrono::milliseconds timeout = 5000ms);
  // A whole reply: head, then the body by Content-Length, chunked framing, or until close.
  // `head_request` means no body follows whatever the headers say.
  std::optional<HttpReply> read_reply(bool head_request = false,
                                      std::chrono::milliseconds timeout = 5000ms);
  // One chunk's data of a chunked body; "" for the last chunk; nothing on timeout or close.
  std::optional<std::string> read_chunk(std::chrono::milliseconds timeout = 5000ms);
  // True when the peer closed (EOF) within the timeout, with no further bytes.
  bool closed_within(std::chrono::milliseconds timeout);
  // True when not a single byte arrives within the timeout (and the connection stays open).
  bool silent_for(std::chrono::milliseconds timeout);
  // Reads on until the peer ends the connection or the timeout passes; true when it ended with
  // a reset rather than a clean close. What came before stays to be read.
  bool reset_within(std::chrono::milliseconds timeout);
  // Ends this side's sending; the connection stays open for reading.
  void half_close();

 private:
  explicit Connection(int fd) : fd_(fd) {}
  bool fill(std::chrono::steady_clock::time_point deadline);  // false on timeout or EOF
  std::optional<std::string> read_exact(std::size_t n, std::chrono::steady_clock::time_point d);
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point d);
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
  bool reset_ = false;
};

// One request with "Connection: close"; `extra` is inserted as header lines (each ending in
// "\r\n"). Throws on connection failure; status 0 when no reply came.
HttpReply request(uint16_t port, std::string_view method, std::string_view target,
                  std::string_view extra = {}, std::string_view body = {});

}  // namespace korven_test
