#pragma once
// The local agent's HTTP client, shared by the one-shot commands and the console.
#include <string>
#include <string_view>

namespace korven_core {

class AgentClient {
 public:
  // The listen address with "http://" put in front unless it already names http:// or
  // https://, and every trailing "/" removed. No I/O.
  static AgentClient create(std::string_view listen_address);

  const std::string& base_url() const { return base_url_; }

 private:
  explicit AgentClient(std::string base_url) : base_url_(std::move(base_url)) {}
  std::string base_url_;
};

}  // namespace korven_core
