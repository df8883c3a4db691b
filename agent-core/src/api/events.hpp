#pragma once
// Server-sent events: a body stream that sends one data event at once and then one per
// period, and a keep-alive comment whenever `keep_alive` passes without anything sent. Ticks
// that fell due while the client was not reading go out back to back.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/router.hpp"

namespace agent_core::api {

struct EventStreamOptions {
  std::chrono::nanoseconds period{std::chrono::seconds(5)};
  std::chrono::nanoseconds keep_alive{std::chrono::seconds(15)};
};

// One event with a single data field: "data: <text>\n\n". Line breaks inside `data` start
// further data lines, so the frame stays well formed.
std::string sse_data_event(std::string_view data);
inline constexpr std::string_view kSseKeepAlive = ":\n\n";

// `make_data` is called at each tick for the event's text.
std::shared_ptr<http::BodyStream> make_event_stream(boost::asio::any_io_executor executor,
                                                    std::function<std::string()> make_data,
                                                    EventStreamOptions options = {});

// A 200 response with the event stream's headers.
http::Response event_stream_response(std::shared_ptr<http::BodyStream> stream);

}  // namespace agent_core::api
