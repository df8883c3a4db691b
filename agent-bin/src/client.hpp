#pragma once
// The local agent's HTTP client, shared by the one-shot commands and the console: one blocking
// GET per call over a fresh TCP connection, the request written by hand, no name lookup.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "orchestrator_records.hpp"
#include "status/status_records.hpp"

namespace korven_core {

struct RawReply {
  uint16_t status = 0;  // 0 when the status line cannot be read
  std::string body;
};

// Bounds that keep a stuck or hostile peer from holding a command or the console.
struct ClientLimits {
  std::chrono::milliseconds io_timeout{2000};       // connect, and each read or write
  std::chrono::milliseconds request_budget{10000};  // a whole request
  std::size_t max_reply_bytes = 64u * 1024 * 1024;
};

class AgentClient {
 public:
  // The listen address with "http://" put in front unless it already names http:// or
  // https://, and every trailing "/" removed. No I/O.
  static AgentClient create(std::string_view listen_address, ClientLimits limits = {});

  const std::string& base_url() const { return base_url_; }

  agent_core::Result<RawReply> http_get(std::string_view path) const;
  agent_core::Result<agent_core::status::StatusSnapshot> fetch_status() const;
  // A 404 (no orchestrator routes) reads as an empty summary.
  agent_core::Result<korven_orchestrator::PubMetrics> fetch_orchestrator_metrics() const;

 private:
  AgentClient(std::string base_url, ClientLimits limits)
      : base_url_(std::move(base_url)), limits_(limits) {}
  std::string base_url_;
  ClientLimits limits_;
};

// Pure helpers of the exchange, exposed for tests.
struct ParsedUrl {
  std::string scheme;
  std::string host;  // IPv6 hosts keep their brackets
  uint16_t port = 0;
  std::string path;  // without query and fragment
};
agent_core::Result<ParsedUrl> parse_url(std::string_view url);
RawReply split_reply(std::string_view bytes);

}  // namespace korven_core
