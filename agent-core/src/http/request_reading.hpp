#pragma once
// Reading a request off the wire: its header (within the field and size bounds), its body into
// a parser or dropped, what the parser takes from the buffer, and the reply to one unreadable.
#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/request_rules.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/wire.hpp"

namespace agent_core::http {

// The request as far as its header goes; the body, when read, comes later.
inline Request head_request(const bhttp::request_header<>& msg) {
  Request req;
  req.method = std::string(msg.method_string());
  auto [path, query] = split_request_target(msg.target());
  req.path = std::move(path);
  req.query = std::move(query);
  for (const auto& field : msg) {
    req.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  return req;
}

// A body that is parsed and dropped: a route that takes none still reads a small one, so that
// its connection can carry the next request.
struct discard_body {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(boost::system::error_code& ec) { ec = {}; }
  };
};

// Up to this much body is read and dropped on a route that takes none; a larger one is left
// unread and its connection closed after the reply.
constexpr std::uint64_t kDiscardLimit = 8 * 1024;
// Bodies are read in pieces of up to this, sized to what is left of the declared length.
constexpr std::size_t kBodyPiece = 64 * 1024;

// A request's header, in bytes, at most.
constexpr std::size_t kHeaderLimit = 64 * 1024;
// A buffer that grew past this for a large header is cut back to what it holds once the header
// is taken, so that the wait for the body or for the handler does not keep it.
constexpr std::size_t kKeptBufferCapacity = 16 * 1024;

// The reply to a request that could not be read: 413 for a body over the limit, 400 for one the
// parser refuses; nothing for a closed or timed-out connection, which just ends.
inline std::optional<Response> unreadable_request_reply(const boost::system::error_code& ec) {
  if (ec == bhttp::error::body_limit) return reject_body_too_large();
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
    return Response::empty(400);
  return std::nullopt;
}

// Hands the parser every buffered byte and drops what it took. Its "need more" is not an error:
// it is cleared from `ec` and returned.
template <class Parser>
bool put_buffered(Parser& parser, beast::flat_buffer& buffer, boost::system::error_code& ec) {
  buffer.consume(parser.put(buffer.data(), ec));
  const bool need_more = ec == bhttp::error::need_more;
  if (need_more) ec = {};
  return need_more;
}

// Parses the header from what has arrived, `fresh` being the bytes at the buffer's end that the
// counter has not seen (the parser takes field lines as they come), unless the field lines
// pass the limit: then `too_many_fields`, before the parser takes the rest. need_more while
// incomplete.
template <class Parser>
boost::system::error_code take_header(beast::flat_buffer& buffer, std::size_t fresh, Parser& parser,
                                      HeaderFieldCounter& counter, bool& too_many_fields) {
  const char* data = static_cast<const char*>(buffer.data().data());
  counter.feed(std::string_view(data + buffer.size() - fresh, fresh));
  if (counter.fields() > kHeaderFieldLimit) {
    too_many_fields = true;
    return {};
  }
  boost::system::error_code ec;
  if (put_buffered(parser, buffer, ec)) return bhttp::error::need_more;
  return ec;
}

// Reads on until `take_header` has the whole header or refuses it. The header's time starts here.
template <class Parser>
asio::awaitable<boost::system::error_code> read_header(beast::tcp_stream& stream,
                                                       beast::flat_buffer& buffer, Parser& parser,
                                                       const ServerOptions& options,
                                                       HeaderFieldCounter& counter,
                                                       bool& too_many_fields) {
  stream.expires_after(options.header_timeout);
  for (;;) {
    std::size_t room = buffer.capacity() - buffer.size();
    auto [ec, n] = co_await stream.async_read_some(
        buffer.prepare(std::max<std::size_t>(room, 4096)), use_tuple);
    if (ec == asio::error::eof)
      co_return buffer.size() == 0 ? bhttp::error::end_of_stream : bhttp::error::partial_message;
    if (ec) co_return ec;
    buffer.commit(n);
    ec = take_header(buffer, n, parser, counter, too_many_fields);
    if (ec != bhttp::error::need_more) co_return ec;
  }
}

// Reads the rest of the body into `parser`. `before_put(bytes)` is asked before the parser
// takes input of that many bytes and may refuse (the budget); a refusal ends the read with
// `refused` set.
template <class Parser, class BeforePut>
asio::awaitable<boost::system::error_code> read_body(beast::tcp_stream& stream,
                                                     beast::flat_buffer& buffer, Parser& parser,
                                                     BeforePut before_put, bool& refused) {
  boost::system::error_code ec;
  refused = false;
  parser.eager(true);
  while (!parser.is_done()) {
    if (buffer.size() > 0) {
      if (!before_put(buffer.size())) {
        refused = true;
        co_return ec;
      }
      const bool need_more = put_buffered(parser, buffer, ec);
      if (ec) co_return ec;
      // The parser takes body bytes as they come, so what it leaves is a chunk's line or the
      // trailer, which it holds whole: neither may grow past a header's own bound.
      if (need_more && buffer.size() >= kHeaderLimit) co_return bhttp::error::header_limit;
      if (parser.is_done()) break;
      if (!need_more && buffer.size() > 0) continue;
    }
    std::size_t want = kBodyPiece;
    if (auto left = parser.content_length_remaining())
      want = static_cast<std::size_t>(std::clamp<std::uint64_t>(*left, 1, kBodyPiece));
    auto [rec, n] = co_await stream.async_read_some(buffer.prepare(want), use_tuple);
    if (rec) {
      // The peer's end inside a body is a cut request, not a clean close.
      co_return rec == asio::error::eof ? bhttp::error::partial_message : rec;
    }
    buffer.commit(n);
  }
  co_return ec;
}

}  // namespace agent_core::http
