#pragma once
// A small blocking HTTP(S) GET over libcurl, for reading other services' pages (the inference
// server's metrics). Only http and https are reached; the reply body is capped.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/mapped_string.hpp"
#include "base/result.hpp"

namespace agent_core::curl {

struct HttpReply {
  long status = 0;
  std::string content_type;  // the Content-Type header's value, empty when absent
  // Raw bytes, in pages of their own once large: a peer's page is given back when dropped.
  MappedString body;
};

enum class HttpFailure {
  Request,   // connecting, sending, the time-out, a refused scheme, an invalid URL
  BodyRead,  // the reply arrived but its body could not be read whole (too large, cut off)
};

struct HttpGetError {
  HttpFailure kind;
  std::string message;
};

class HttpGetClient {
 public:
  static constexpr std::size_t kDefaultBodyLimit = 16u * 1024 * 1024;

  explicit HttpGetClient(std::chrono::milliseconds timeout,
                         std::size_t body_limit = kDefaultBodyLimit);
  ~HttpGetClient();
  HttpGetClient(const HttpGetClient&) = delete;
  HttpGetClient& operator=(const HttpGetClient&) = delete;

  // One GET; blocking. Not safe to call from two threads at once (one easy handle).
  std::variant<HttpReply, HttpGetError> get(const std::string& url);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent_core::curl
