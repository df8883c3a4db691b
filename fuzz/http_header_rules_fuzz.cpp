// Feeds one input as the start of a request to the header rules: the field counter, and the
// framing and expectation rules, both over what the wire parser makes of the bytes and over
// field lines split plainly. Checks what the server relies on: the count does not depend on how
// the bytes arrive and never falls below the parser's own; a refusal is always an empty 400,
// whatever the case of the field names; a header let through is framed as the rules say.
// The first input byte chooses the pieces the counter is fed, the second the version and the
// parser's framing given to the plain split's rules; the rest is the request.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/request_rules.hpp"
#include "http/router.hpp"

namespace http = agent_core::http;
namespace bhttp = boost::beast::http;

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

std::size_t count_of(const http::Headers& headers, std::string_view name) {
  std::size_t n = 0;
  for (const auto& [field, value] : headers.items()) n += http::iequals(field, name) ? 1 : 0;
  return n;
}

// The same fields with every name in upper case.
http::Headers upper_cased(const http::Headers& headers) {
  http::Headers out;
  for (const auto& [name, value] : headers.items()) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out.add(std::move(upper), value);
  }
  return out;
}

void check_rules(const http::Headers& headers, unsigned version, bool chunked_by_parser) {
  const auto refused = http::refuse_framing(headers, version, chunked_by_parser);
  const auto expects = http::expectation_of(headers, version);
  if (refused) require(refused->status == 400 && refused->body.empty() && !refused->stream);
  // Field names are matched without regard to case.
  const http::Headers upper = upper_cased(headers);
  require(http::refuse_framing(upper, version, chunked_by_parser).has_value() ==
          refused.has_value());
  require(http::expectation_of(upper, version) == expects);
  if (expects == http::Expectation::Continue) require(version >= 11);
  if (refused) return;
  // What a header let through is sure to be.
  const std::size_t hosts = count_of(headers, "host");
  require(hosts <= 1 && (version < 11 || hosts == 1));
  if (headers.contains("transfer-encoding"))
    require(version >= 11 && chunked_by_parser && !headers.contains("content-length"));
  else
    require(!chunked_by_parser);
}

// Every line up to the first empty one, after the first, split at its first colon.
http::Headers plain_fields(std::string_view text) {
  http::Headers out;
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (!first) {
      const std::size_t colon = line.find(':');
      out.add(std::string(line.substr(0, colon)), colon == std::string_view::npos
                                                      ? std::string()
                                                      : std::string(line.substr(colon + 1)));
    }
    first = false;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const unsigned pieces = data[0];
  const unsigned flags = data[1];
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  http::HeaderFieldCounter whole;
  whole.feed(text);
  http::HeaderFieldCounter in_pieces;
  for (std::size_t at = 0, i = 0; at < text.size(); ++i) {
    const std::size_t n = 1 + ((pieces >> (i % 8)) & 0x0f);
    in_pieces.feed(text.substr(at, n));
    at += n;
  }
  require(whole.fields() == in_pieces.fields() && whole.complete() == in_pieces.complete());

  check_rules(plain_fields(text), (flags & 1) != 0 ? 11 : 10, (flags & 2) != 0);

  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(64 * 1024);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (used < text.size() && !parser.is_header_done()) {
    const std::size_t n =
        parser.put(boost::asio::buffer(text.data() + used, text.size() - used), ec);
    if (ec || n == 0) break;
    used += n;
  }
  if (ec || !parser.is_header_done()) return 0;
  const auto& message = parser.get();
  require(whole.complete());
  std::size_t parsed = 0;
  http::Headers headers;
  for (const auto& field : message) {
    ++parsed;
    headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  // A folded line is one field to the parser and a line of its own to the counter.
  require(whole.fields() >= parsed);
  check_rules(headers, message.version(), parser.chunked());
  return 0;
}
