#pragma once
// The watch on a reply being written: what its client takes, and the cut of one that takes
// nothing for too long.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "http/reply_progress.hpp"
#include "http/tcp_delivery.hpp"
#include "http/wire.hpp"

namespace agent_core::http {

// Watches a reply being written: about once a second it samples what the client has
// acknowledged into the reply's progress record, and cuts the connection once bytes have waited
// `limit` for the client with none taken. Lives on the connection's executor, with the writer;
// whoever holds the progress record may cut the connection too, from any thread. A cut is a
// reset: a close would queue its end behind the bytes the client is not taking.
class WriteWatch {
 public:
  WriteWatch(beast::tcp_stream& stream, std::shared_ptr<ReplyProgress> progress,
             std::chrono::milliseconds limit)
      : state_(std::make_shared<State>(stream, std::move(progress), limit)) {
    // The beast timer would count from its start whatever the client takes.
    stream.expires_never();
    state_->progress->on_cut(
        [weak = std::weak_ptr<State>(state_), executor = stream.get_executor()] {
          asio::post(executor, [weak] {
            if (auto state = weak.lock(); state && !state->stopped) cut(*state);
          });
        });
    // The first sample is the start, with the reply's first bytes owed.
    state_->pending = true;
    sample(*state_);
    arm(state_);
  }
  WriteWatch(const WriteWatch&) = delete;
  WriteWatch& operator=(const WriteWatch&) = delete;
  ~WriteWatch() {
    state_->stopped = true;
    state_->timer.cancel();
  }

  // Around each write: while one waits, bytes are owed to the client.
  void writing() { state_->pending = true; }
  void wrote(std::size_t bytes) {
    state_->pending = false;
    state_->written += bytes;
  }

 private:
  struct State {
    State(beast::tcp_stream& s, std::shared_ptr<ReplyProgress> p, std::chrono::milliseconds l)
        : stream(s), timer(s.get_executor()), progress(std::move(p)), limit(l) {}
    beast::tcp_stream& stream;
    asio::steady_timer timer;
    std::shared_ptr<ReplyProgress> progress;
    std::chrono::milliseconds limit;
    std::uint64_t written = 0;
    bool pending = false;
    bool stopped = false;
  };

  // Records what the client has taken; gives the time without progress.
  static std::chrono::nanoseconds sample(State& state) {
    // Without the kernel's count, bytes handed to it count as taken.
    auto delivery = tcp_delivery(state.stream.socket().native_handle());
    const std::uint64_t delivered = delivery ? delivery->acknowledged : state.written;
    const bool owed = state.pending || (delivery && delivery->queued > 0);
    return state.progress->note(std::chrono::steady_clock::now(), delivered, owed);
  }

  static void cut(State& state) {
    boost::system::error_code ignored;
    state.stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    state.stream.close();
  }

  static void arm(const std::shared_ptr<State>& state) {
    // A short limit (in tests) is looked at more often.
    state->timer.expires_after(std::min<std::chrono::milliseconds>(
        std::chrono::seconds(1),
        std::max<std::chrono::milliseconds>(state->limit / 4, std::chrono::milliseconds(1))));
    state->timer.async_wait([state](const boost::system::error_code& ec) {
      if (ec || state->stopped) return;
      if (sample(*state) >= state->limit) {
        cut(*state);
        return;
      }
      arm(state);
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace agent_core::http
