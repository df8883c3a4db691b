#pragma once
// Rules a request's header must meet before anything else is done with it: how many field lines
// it may have, how its body is framed, its Host, and what it expects of the server. Pure: the
// server applies them and answers.
#include <cstddef>
#include <optional>
#include <string_view>

#include "http/router.hpp"

namespace agent_core::http {

// No real client sends more; each field costs the server far more than its bytes on the wire.
inline constexpr std::size_t kHeaderFieldLimit = 100;

// Counts the field lines of a header as its bytes arrive, so that one with too many is refused
// before the parser has taken them all. `feed` takes each piece as it arrives, in order; what
// follows the blank line that ends the header is not counted. A folded continuation line counts
// as a line of its own.
class HeaderFieldCounter {
 public:
  void feed(std::string_view piece);
  // The blank line that ends the header has been seen.
  bool complete() const { return complete_; }
  // Field lines seen so far (the request line excluded).
  std::size_t fields() const { return lines_ == 0 ? 0 : lines_ - 1; }

 private:
  std::size_t lines_ = 0;
  bool line_has_text_ = false;
  bool complete_ = false;
};

// How a request's body is framed, from its header: `chunked_by_parser` is whether the wire
// parser will read the body as chunked. Transfer-Encoding is accepted only with "chunked" as its
// last coding, once, without Content-Length, and only when the parser reads it so too: any other
// framing could let the bytes after the header run as a further request. An HTTP/1.1 request
// has exactly one Host. The answer is the refusal (400), nothing when the header is sound.
std::optional<Response> refuse_framing(const Headers& headers, unsigned version,
                                       bool chunked_by_parser);

// What the client expects before it sends its body: nothing, "100-continue" (under HTTP/1.0 it
// is ignored, as HTTP/1.0 has no interim replies), or something the server cannot meet.
enum class Expectation { None, Continue, Unmet };
Expectation expectation_of(const Headers& headers, unsigned version);

// 417, for an expectation that cannot be met.
Response reject_expectation();

// "HTTP/1.1 100 Continue" and its empty header, as sent on the wire.
inline constexpr std::string_view kContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace agent_core::http
