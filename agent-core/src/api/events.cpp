/*
 * Formats SSE frames and implements the timed event body. Each `next` call loops on a single timer
 * until either the tick schedule or the keep-alive deadline falls due, then returns exactly one
 * frame. `last_sent_` is reset by both kinds of frame, so the keep-alive only fires after a real
 * silence. `make_event_stream` replaces options that are zero or negative with defaults before
 * building the stream.
 */
#include "api/events.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/interval.hpp"

namespace agent_core::api {

using http::BodyStream;
using http::Response;

std::string sse_data_event(std::string_view data) {
  std::string out;
  out.reserve(data.size() + 8);
  std::size_t start = 0;
  for (;;) {
    // "\r\n" counts as one break, and a lone "\r" or "\n" also counts as one. For "a\r\nb" the
    // break is at 1 and start moves to 3, giving "data: a\ndata: b\n\n". For "a\n\nb" an empty
    // "data: " line appears between, and a trailing "\n" ends with an empty data line.
    std::size_t end = data.find_first_of("\r\n", start);
    out += "data: ";
    out.append(data.substr(start, end == std::string_view::npos ? end : end - start));
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + ((data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n') ? 2 : 1);
  }
  out += '\n';
  return out;
}

namespace {

class EventStream final : public BodyStream {
 public:
  EventStream(boost::asio::any_io_executor executor, std::function<std::string()> make_data,
              EventStreamOptions options)
      : timer_(std::move(executor)),
        make_data_(std::move(make_data)),
        options_(options),
        schedule_(options.period) {}

  boost::asio::awaitable<std::optional<std::string>> next() override {
    using clock = std::chrono::steady_clock;
    for (;;) {
      auto now = clock::now();
      // Set on the first call, so the keep-alive interval counts from when the client first reads
      // rather than from construction.
      if (!last_sent_) last_sent_ = now;
      auto event_due = schedule_.due(now);
      if (now >= event_due) {
        schedule_.advance();
        last_sent_ = now;
        co_return sse_data_event(make_data_());
      }
      auto keep_alive_due = *last_sent_ + options_.keep_alive;
      if (now >= keep_alive_due) {
        last_sent_ = now;
        co_return std::string(kSseKeepAlive);
      }
      // Sleeps until the earlier of the two deadlines. After waking, the loop reads the clock
      // again instead of assuming which deadline fired.
      timer_.expires_at(std::min(event_due, keep_alive_due));
      co_await timer_.async_wait(boost::asio::use_awaitable);
    }
  }

 private:
  boost::asio::steady_timer timer_;
  std::function<std::string()> make_data_;
  EventStreamOptions options_;
  runtime::TickSchedule schedule_;
  std::optional<std::chrono::steady_clock::time_point> last_sent_;
};

}  // namespace

std::shared_ptr<BodyStream> make_event_stream(boost::asio::any_io_executor executor,
                                              std::function<std::string()> make_data,
                                              EventStreamOptions options) {
  // A period or keep-alive that is zero or negative falls back to 5 s or 15 s.
  if (options.period <= std::chrono::nanoseconds::zero()) options.period = std::chrono::seconds(5);
  if (options.keep_alive <= std::chrono::nanoseconds::zero())
    options.keep_alive = std::chrono::seconds(15);
  return std::make_shared<EventStream>(std::move(executor), std::move(make_data), options);
}

Response event_stream_response(std::shared_ptr<BodyStream> stream) {
  Response r = Response::streamed(200, std::move(stream), "text/event-stream");
  // Keeps caches from storing the stream.
  r.headers.set("cache-control", "no-cache");
  return r;
}

}  // namespace agent_core::api
