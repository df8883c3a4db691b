#include "curl/http_client.hpp"

#include <strings.h>

#include <cctype>
#include <string_view>

#include "curl/library.hpp"

namespace agent_core::curl {

struct HttpGetClient::Impl {
  const CurlLibrary* curl = nullptr;
  std::string load_error;
  bool load_tried = false;
  CURL* handle = nullptr;
  std::chrono::milliseconds timeout;
  std::size_t body_limit;
};

namespace {
struct Transfer {
  MappedString body;
  std::string content_type;
  std::size_t limit = 0;
  bool too_large = false;
  // Header-block state: the status of the block being read, whether it named a Location, and
  // whether the headers of the reply whose body is being read have all come.
  long block_status = 0;
  bool block_location = false;
  bool headers_done = false;
};

// Follows the header blocks so that a failure after the final reply's headers counts as a
// failed body read. Interim (1xx) replies and redirects that will be followed are not final.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    t->headers_done = false;
    t->block_location = false;
    t->block_status = 0;
    // The three digits after the version; anything else leaves 0, which counts as interim.
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      const std::string_view code = line.substr(space + 1, 3);
      for (char c : code) {
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        t->block_status = t->block_status * 10 + (c - '0');
      }
    }
  } else if (line == "\r\n" || line == "\n") {
    const bool interim = t->block_status < 200;
    const bool redirect = t->block_status >= 300 && t->block_status < 400 && t->block_location;
    t->headers_done = !interim && !redirect;
  } else if (line.size() >= 9 && ::strncasecmp(line.data(), "location:", 9) == 0) {
    t->block_location = true;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->body.size() + n > t->limit) {
    t->too_large = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  t->body.append(data, n);
  return n;
}
}  // namespace

HttpGetClient::HttpGetClient(std::chrono::milliseconds timeout, std::size_t body_limit)
    : impl_(std::make_unique<Impl>()) {
  impl_->timeout = timeout;
  impl_->body_limit = body_limit;
}

HttpGetClient::~HttpGetClient() {
  if (impl_->handle != nullptr) impl_->curl->easy_cleanup(impl_->handle);
}

std::variant<HttpReply, HttpGetError> HttpGetClient::get(const std::string& url) {
  // Loaded at the first request, on the thread that makes it: a load that blocks holds that
  // request alone, never the thread that made the client.
  if (!impl_->load_tried) {
    impl_->load_tried = true;
    impl_->curl = curl_library(impl_->load_error);
    if (impl_->curl != nullptr) impl_->handle = impl_->curl->easy_init();
  }
  if (impl_->curl == nullptr) return HttpGetError{HttpFailure::Request, impl_->load_error};
  const CurlLibrary& curl = *impl_->curl;
  CURL* h = impl_->handle;
  if (h == nullptr) return HttpGetError{HttpFailure::Request, "HTTP client could not be created"};
  curl.easy_reset(h);
  Transfer transfer;
  transfer.limit = impl_->body_limit;
  // Taken at the cap at once: only what is written becomes resident, and the body never grows
  // past the cap nor is copied as it grows.
  transfer.body.reserve(transfer.limit);
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->timeout.count()));
  // A configuration value must not make the agent read local files or speak other protocols.
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  CURLcode rc = curl.easy_perform(h);
  long status = 0;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    std::string text = error_buffer[0] != '\0' ? error_buffer : curl.easy_strerror(rc);
    if (transfer.too_large) {
      return HttpGetError{HttpFailure::BodyRead,
                          "reply body larger than " + std::to_string(impl_->body_limit) + " bytes"};
    }
    // The headers came but the body broke off or ran out of time: a body-read failure, not a
    // request failure.
    bool body_failure = transfer.headers_done &&
                        (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR ||
                         rc == CURLE_BAD_CONTENT_ENCODING || rc == CURLE_OPERATION_TIMEDOUT);
    return HttpGetError{body_failure ? HttpFailure::BodyRead : HttpFailure::Request,
                        "error sending request for url (" + url + "): " + text};
  }
  HttpReply reply;
  reply.status = status;
  char* content_type = nullptr;
  if (curl.easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type)
    reply.content_type = content_type;
  reply.body = std::move(transfer.body);
  return reply;
}

}  // namespace agent_core::curl
