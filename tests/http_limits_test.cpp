// The places of long-lived responses: exports wait a short while for one of a few reading
// places and are then answered 503 with Retry-After; event streams and exports together hold
// at most half the connection bound, while short requests go on being answered.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "http_export_places.hpp"
#include "http_routes.hpp"
#include "http_server.hpp"
#include "runtime/task.hpp"
#include "support/http_client.hpp"
#include "support/io_runner.hpp"
#include "tsdb.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent_core::http::ExportPlaces;

namespace {

TEST(ExportPlaces, APlaceGivenBackGoesToAWaiterAndTheWaitIsBounded) {
  korven_test::IoRunner io(1);  // one thread: a strand, as a connection's
  auto places = ExportPlaces::create(2, 400ms);
  auto a = io.run(places->take());
  auto b = io.run(places->take());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(places->running(), 2u);

  std::promise<ExportPlaces::Place> waited;
  auto got = waited.get_future();
  asio::co_spawn(io.executor(), places->take(),
                 [&waited](std::exception_ptr, ExportPlaces::Place p) { waited.set_value(p); });
  while (places->waiting() == 0) std::this_thread::sleep_for(1ms);
  a.reset();  // handed over at once, long before the wait ends
  ASSERT_EQ(got.wait_for(300ms), std::future_status::ready);
  auto c = got.get();
  EXPECT_TRUE(c);
  EXPECT_EQ(places->running(), 2u);

  // Nothing comes free: nothing after the wait, and the waiter is gone.
  EXPECT_FALSE(io.run(places->take()));
  EXPECT_EQ(places->waiting(), 0u);
  b.reset();
  c.reset();
  EXPECT_EQ(places->running(), 0u);
}

TEST(ExportPlaces, WaitersAreHandedPlacesInTheOrderTheyBeganToWait) {
  korven_test::IoRunner io(2);
  auto places = ExportPlaces::create(1, 10s);
  auto held = io.run(places->take());
  ASSERT_TRUE(held);
  constexpr std::size_t kWaiters = 3;
  // Shared with the waiters, which may outlive a failed check.
  auto granted = std::make_shared<std::vector<std::promise<ExportPlaces::Place>>>(kWaiters);
  std::vector<std::future<ExportPlaces::Place>> got;
  for (std::size_t i = 0; i < kWaiters; ++i) {
    got.push_back((*granted)[i].get_future());
    asio::co_spawn(asio::make_strand(io.io()), places->take(),
                   [granted, i](std::exception_ptr, ExportPlaces::Place place) {
                     (*granted)[i].set_value(std::move(place));
                   });
    while (places->waiting() < i + 1) std::this_thread::sleep_for(1ms);
  }
  // Each place given back goes to the waiter that came first; the later ones go on waiting.
  ExportPlaces::Place previous = std::move(held);
  for (std::size_t i = 0; i < kWaiters; ++i) {
    previous.reset();
    ASSERT_EQ(got[i].wait_for(5s), std::future_status::ready) << i;
    previous = got[i].get();
    EXPECT_TRUE(previous) << i;
    for (std::size_t later = i + 1; later < kWaiters; ++later)
      EXPECT_EQ(got[later].wait_for(0s), std::future_status::timeout) << i << " " << later;
  }
  previous.reset();
  EXPECT_EQ(places->running(), 0u);
}

// The agent's routes over a store holding one sample, served with a bound of 4 connections
// (2 for streams) and a single export place.
class LimitedAgent {
 public:
  LimitedAgent()
      : root_(std::filesystem::temp_directory_path() / ("limits-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(root_);
    store_ = agent_core::tsdb::LocalTsdb::create(root_, 48, 2048).value();
    EXPECT_TRUE(store_->write_samples({{"m", {}, 1000, 1.0}}).ok());
    auto healthy = std::make_shared<std::atomic<bool>>(true);
    agent_core::http::HttpState state{std::nullopt,
                                      std::nullopt,
                                      agent_core::MetricsRegistry::create().value(),
                                      healthy,
                                      agent_core::StatusState::create(healthy),
                                      store_,
                                      false,
                                      true,
                                      &io_.pool(),
                                      {100ms, 10s}};
    exports = ExportPlaces::create(1, 200ms);
    state.exports = exports;
    auto bound =
        io_.run(agent_core::http::Listener::bind(io_.executor(), "127.0.0.1:0", io_.pool()));
    port_ = bound->port();
    agent_core::http::ServerOptions options;
    options.max_connections = 4;
    task_ = agent_core::runtime::spawn(
        io_.executor(), "http",
        agent_core::http::serve(
            std::move(bound.value()),
            std::make_shared<const agent_core::http::Router>(agent_core::http::build_router(state)),
            options));
  }
  ~LimitedAgent() {
    io_.stop();
    std::filesystem::remove_all(root_);
  }
  uint16_t port() const { return port_; }
  korven_test::IoRunner& io() { return io_; }
  korven_test::HttpReply get(std::string_view target) {
    return korven_test::request(port_, "GET", target);
  }
  std::shared_ptr<ExportPlaces> exports;

 private:
  std::filesystem::path root_;
  korven_test::IoRunner io_;
  std::shared_ptr<agent_core::tsdb::LocalTsdb> store_;
  uint16_t port_ = 0;
  agent_core::runtime::JoinHandle<agent_core::Result<void>> task_;
};

TEST(ExportPlaces, AnExportWithoutAPlaceIsAnswered503WithRetryAfter) {
  LimitedAgent agent;
  auto held = agent.io().run(agent.exports->take());
  ASSERT_TRUE(held);
  auto busy = agent.get("/tsdb/export");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header("retry-after"), "5");
  EXPECT_EQ(busy.body, "");
  // A query refused on its own text needs no place.
  EXPECT_EQ(agent.get("/tsdb/export?from=x").status, 400);
  held.reset();
  auto served = agent.get("/tsdb/export");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "m 1000 1.000000");
  // The finished export gives its place back once its reply is written.
  for (auto until = std::chrono::steady_clock::now() + 2s;
       agent.exports->running() > 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(agent.exports->running(), 0u);
}

TEST(StreamShare, StreamsBeyondHalfTheBoundAre503WhileShortRequestsAreAnswered) {
  LimitedAgent agent;
  std::vector<korven_test::Connection> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(korven_test::Connection::open(agent.port()));
    streams.back().send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    auto head = streams.back().read_head();
    ASSERT_TRUE(head) << i;
    EXPECT_EQ(head->status, 200);
  }
  for (const char* target : {"/events", "/tsdb/export"}) {
    auto refused = agent.get(target);
    EXPECT_EQ(refused.status, 503) << target;
    EXPECT_EQ(refused.body, "") << target;
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(agent.get("/metrics").status, 200) << i;
    EXPECT_EQ(agent.get("/healthz").status, 200) << i;
  }
  // A stream whose client has left gives its place back at its next event.
  streams.pop_back();
  korven_test::HttpReply again;
  for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    auto c = korven_test::Connection::open(agent.port());
    c.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    auto head = c.read_head();
    if (head && head->status == 200) {
      again = *head;
      break;
    }
  }
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(streams.front().read_chunk(2s));  // the first stream went on
}

}  // namespace
