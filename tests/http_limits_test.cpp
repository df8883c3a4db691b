// The places of long-lived responses: exports wait a while for one of a few reading places and
// are then answered 503 with Retry-After, and a waiting one has the slowest holder below the
// minimum rate cut; event streams and exports together hold at most half the connection bound,
// while short requests go on being answered. And the delivery record those rules read.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/export_slots.hpp"
#include "api/routes.hpp"
#include "http/server.hpp"
#include "runtime/task.hpp"
#include "support/http_client.hpp"
#include "support/io_runner.hpp"
#include "support/server_fixture.hpp"
#include "tsdb/store.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent_core::api::ExportSlots;
using agent_core::http::ReplyProgress;

namespace {

constexpr double kKiB = 1024;

std::chrono::steady_clock::time_point at(std::chrono::milliseconds since) {
  return std::chrono::steady_clock::time_point{} + since;
}

TEST(ReplyProgress, TimeWithoutProgressCountsOnlyWhileBytesWaitAndNoneAreTaken) {
  ReplyProgress p;
  struct Step {
    std::chrono::milliseconds when;
    std::uint64_t delivered;
    bool owed;
    std::chrono::milliseconds stalled;
  };
  for (const auto& s : std::vector<Step>{{0ms, 0, true, 0ms},
                                         {1000ms, 0, true, 1000ms},
                                         {2500ms, 10, true, 0ms},  // slow, but it took bytes
                                         {60000ms, 11, true, 0ms},
                                         {90000ms, 11, true, 30000ms},
                                         {91000ms, 11, false, 0ms},  // all taken: nothing owed
                                         {95000ms, 11, true, 4000ms},
                                         {96000ms, 5, true, 5000ms}}) {  // a count never goes back
    EXPECT_EQ(p.note(at(s.when), s.delivered, s.owed), s.stalled) << s.when.count() << " ms";
  }
}

TEST(ReplyProgress, ASlowRateIsOneBelowTheMinimumOverTheWholeWindowWhileBytesWait) {
  const double minimum = 64 * kKiB;
  struct Case {
    std::string what;
    std::function<std::uint64_t(int second)> delivered;  // by each second's sample
    std::function<bool(int second)> owed;
    int seconds;                 // samples at 0 .. seconds
    std::optional<double> rate;  // over the last 5 s
  };
  auto always = [](int) { return true; };
  for (const auto& c : std::vector<Case>{
           {"too young to judge", [](int) { return 0; }, always, 4, std::nullopt},
           {"takes nothing", [](int) { return 0; }, always, 5, 0.0},
           {"steady below", [](int s) { return s * 4096; }, always, 12, 4096.0},
           {"steady above", [](int s) { return s * 100 * 1024; }, always, 12, std::nullopt},
           {"bursts of 1 MiB every 4 s", [](int s) { return (s / 4) * (1 << 20); }, always, 20,
            std::nullopt},
           {"bursts of 200 KiB every 5 s", [](int s) { return (s / 5) * 200 * 1024; }, always, 20,
            40.0 * kKiB},
           // A client that lets its buffers fill at once and then reads nothing is judged once
           // the fill has left the window.
           {"fills its buffers, then stops", [](int s) { return s == 0 ? 0 : 4 << 20; }, always, 6,
            0.0},
           {"the reply waited on itself", [](int) { return 0; }, [](int s) { return s != 9; }, 12,
            std::nullopt},
           {"it waited on itself before the window", [](int) { return 0; },
            [](int s) { return s != 3; }, 12, 0.0}}) {
    ReplyProgress p;
    for (int s = 0; s <= c.seconds; ++s)
      p.note(at(std::chrono::seconds(s)), c.delivered(s), c.owed(s));
    auto rate = p.slow_rate(at(std::chrono::seconds(c.seconds)), 5s, minimum);
    EXPECT_EQ(rate.has_value(), c.rate.has_value()) << c.what;
    if (rate && c.rate) {
      EXPECT_NEAR(*rate, *c.rate, 1.0) << c.what;
    }
  }
}

TEST(ReplyProgress, ACutGoesToTheWriterInstalled) {
  ReplyProgress p;
  EXPECT_FALSE(p.cut());
  int cuts = 0;
  p.on_cut([&cuts] { ++cuts; });
  EXPECT_TRUE(p.cut());
  EXPECT_EQ(cuts, 1);
}

// A holder whose client has taken `rate` bytes a second for the last 6 s, with bytes waiting,
// and whose cuts are counted.
struct FakeHolder {
  FakeHolder(double rate, bool owed = true) : progress(std::make_shared<ReplyProgress>()) {
    for (int s = 0; s <= 6; ++s)
      progress->note(at(std::chrono::seconds(s)), static_cast<std::uint64_t>(s * rate), owed);
    progress->on_cut([this] { ++cuts; });
  }
  std::shared_ptr<ReplyProgress> progress;
  std::atomic<int> cuts{0};
  agent_core::http::AdmissionSlot place;
};

// Waits for a place on the runner, for a client that has left once `gone` says so; the result
// arrives in the future. The place is moved on: a copy left in the handler would still hold it
// after the future is ready.
std::future<agent_core::http::AdmissionSlot> wait_for_place(
    korven_test::IoRunner& io, const std::shared_ptr<ExportSlots>& places,
    std::function<bool()> gone = {}) {
  auto promise = std::make_shared<std::promise<agent_core::http::AdmissionSlot>>();
  auto got = promise->get_future();
  asio::co_spawn(io.executor(), places->take(nullptr, std::move(gone)),
                 [promise](std::exception_ptr, agent_core::http::AdmissionSlot p) {
                   promise->set_value(std::move(p));
                 });
  return got;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 2s) {
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(2ms)) {
    if (pred()) return true;
  }
  return pred();
}

TEST(ExportSlots, AWaiterHasTheSlowestHolderBelowTheRateCutAndPlacesGoInOrder) {
  korven_test::IoRunner io(1);
  // The rule is judged at 6 s on the holders' own clock.
  auto places = ExportSlots::create(3, 5s, {64 * kKiB, 5s, 20ms}, [] { return at(6s); });
  FakeHolder fast(200 * kKiB), slow(10 * kKiB), slowest(1 * kKiB);
  for (FakeHolder* h : {&fast, &slow, &slowest}) {
    h->place = io.run(places->take(h->progress));
    ASSERT_TRUE(h->place);
  }
  auto first = wait_for_place(io, places);
  ASSERT_TRUE(eventually([&] { return slowest.cuts > 0; }));
  std::this_thread::sleep_for(100ms);  // several looks later, still one cut for one waiter
  EXPECT_EQ(slow.cuts, 0);
  auto second = wait_for_place(io, places);
  ASSERT_TRUE(eventually([&] { return slow.cuts > 0; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fast.cuts, 0);
  EXPECT_EQ(slowest.cuts, 1);
  EXPECT_EQ(slow.cuts, 1);
  // The places come back in the other order; the first waiter still has the first.
  slow.place.reset();
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  auto kept = first.get();
  EXPECT_TRUE(kept);
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  slowest.place.reset();
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  auto kept_too = second.get();
  EXPECT_TRUE(kept_too);
  EXPECT_EQ(places->running(), 3u);
}

TEST(ExportSlots, NoHolderIsCutThatIsFastOrWaitingOnItsOwnReply) {
  korven_test::IoRunner io(1);
  auto places = ExportSlots::create(2, 300ms, {64 * kKiB, 5s, 20ms}, [] { return at(6s); });
  FakeHolder fast(100 * kKiB), producing(0, false);
  for (FakeHolder* h : {&fast, &producing}) h->place = io.run(places->take(h->progress));
  auto waited = wait_for_place(io, places);
  ASSERT_EQ(waited.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(waited.get());  // nothing came free within the wait
  EXPECT_EQ(fast.cuts + producing.cuts, 0);
}

TEST(ExportSlots, AWaiterWhoseClientHasLeftCutsNoHolderAndLeavesTheQueue) {
  korven_test::IoRunner io(1);
  auto places = ExportSlots::create(1, 60s, {64 * kKiB, 5s, 20ms}, [] { return at(6s); });
  FakeHolder slowest(1 * kKiB);
  slowest.place = io.run(places->take(slowest.progress));
  ASSERT_TRUE(slowest.place);
  auto got = wait_for_place(io, places, [] { return true; });
  // Long before its wait of a minute ends, and without a place.
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(got.get());
  EXPECT_EQ(places->waiting(), 0u);
  EXPECT_EQ(slowest.cuts, 0);
}

// All an export would read for a client that has left is thrown away: such a client gets no
// slot, neither a free one nor one handed over while it waited, which goes on to the next.
TEST(ExportSlots, AClientThatHasLeftGetsNoSlot) {
  korven_test::IoRunner io(1);
  // Looked at once a minute: the hand-over, not a look, finds the client gone.
  auto places = ExportSlots::create(1, 60s, {64 * kKiB, 5s, 60s});
  EXPECT_FALSE(io.run(places->take(nullptr, [] { return true; })));
  EXPECT_EQ(places->running(), 0u);

  auto held = io.run(places->take());
  ASSERT_TRUE(held);
  auto left = std::make_shared<std::atomic<bool>>(false);
  auto got_first = wait_for_place(io, places, [left] { return left->load(); });
  while (places->waiting() < 1) std::this_thread::sleep_for(1ms);
  auto got_second = wait_for_place(io, places);
  while (places->waiting() < 2) std::this_thread::sleep_for(1ms);
  left->store(true);
  held.reset();
  ASSERT_EQ(got_first.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(got_first.get());
  ASSERT_EQ(got_second.wait_for(30s), std::future_status::ready);
  auto passed_on = got_second.get();
  EXPECT_TRUE(passed_on);
  EXPECT_EQ(places->running(), 1u);
  passed_on.reset();
  EXPECT_EQ(places->running(), 0u);
}

TEST(ExportSlots, APlaceGivenBackGoesToAWaiterAndTheWaitIsBounded) {
  korven_test::IoRunner io(1);  // one thread: a strand, as a connection's
  // A wait long enough that half of it tells a hand-over at once from one at its end, however
  // late this thread runs.
  auto places = ExportSlots::create(2, 4s);
  auto a = io.run(places->take());
  auto b = io.run(places->take());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(places->running(), 2u);

  auto got = wait_for_place(io, places);
  while (places->waiting() == 0) std::this_thread::sleep_for(1ms);
  a.reset();  // handed over at once, long before the wait ends
  ASSERT_EQ(got.wait_for(2s), std::future_status::ready);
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

TEST(ExportSlots, WaitersAreHandedPlacesInTheOrderTheyBeganToWait) {
  korven_test::IoRunner io(2);
  auto places = ExportSlots::create(1, 10s);
  auto held = io.run(places->take());
  ASSERT_TRUE(held);
  constexpr std::size_t kWaiters = 3;
  // Shared with the waiters, which may outlive a failed check.
  auto granted =
      std::make_shared<std::vector<std::promise<agent_core::http::AdmissionSlot>>>(kWaiters);
  std::vector<std::future<agent_core::http::AdmissionSlot>> got;
  for (std::size_t i = 0; i < kWaiters; ++i) {
    got.push_back((*granted)[i].get_future());
    asio::co_spawn(asio::make_strand(io.io()), places->take(),
                   [granted, i](std::exception_ptr, agent_core::http::AdmissionSlot place) {
                     (*granted)[i].set_value(std::move(place));
                   });
    while (places->waiting() < i + 1) std::this_thread::sleep_for(1ms);
  }
  // Each place given back goes to the waiter that came first; the later ones go on waiting.
  agent_core::http::AdmissionSlot previous = std::move(held);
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

// A taker still waiting when every other owner of the places has gone (a test that ends early,
// a stop) is destroyed later, with its loop: the places it waits on are there until then.
TEST(ExportSlots, AWaiterKeepsThePlacesUntilItsLoopDestroysIt) {
  std::optional<asio::io_context> io(std::in_place, 1);
  // Runs what is ready on this thread until `done`.
  auto run_until = [&io](const std::function<bool()>& done) {
    for (int turns = 0; turns < 1000 && !done(); ++turns) {
      io->restart();
      io->poll();
    }
  };
  auto places = ExportSlots::create(1, 10s);
  auto first = asio::co_spawn(*io, places->take(), asio::use_future);
  run_until([&first] { return first.wait_for(0s) == std::future_status::ready; });
  agent_core::http::AdmissionSlot held = first.get();
  ASSERT_TRUE(held);
  asio::co_spawn(*io, places->take(), asio::detached);
  run_until([&places] { return places->waiting() == 1; });
  ASSERT_EQ(places->waiting(), 1u);
  std::weak_ptr<ExportSlots> watched = places;
  places.reset();
  held.reset();  // handed to the waiter, whose wake is queued on its loop
  EXPECT_FALSE(watched.expired());
  io.reset();
  EXPECT_TRUE(watched.expired());
}

// A body that gives a small piece each `every`, `count` times, holding an export place.
class TrickleStream final : public agent_core::http::BodyStream {
 public:
  TrickleStream(asio::any_io_executor executor, agent_core::http::AdmissionSlot place, int count,
                std::chrono::milliseconds every)
      : timer_(std::move(executor)), place_(std::move(place)), left_(count), every_(every) {}
  asio::awaitable<std::optional<std::string>> next() override {
    if (left_ == 0) co_return std::nullopt;
    --left_;
    timer_.expires_after(every_);
    co_await timer_.async_wait(asio::use_awaitable);
    co_return std::string("piece\n");
  }

 private:
  asio::steady_timer timer_;
  agent_core::http::AdmissionSlot place_;
  int left_;
  std::chrono::milliseconds every_;
};

// An export slow to make its pieces, whose client takes each at once, has nothing waiting for
// its client: however low its rate, it is not the slow holder cut for a waiter.
TEST(ExportSlots, AHolderSlowToMakeItsPiecesIsNotCutForAWaiter) {
  // Judged over a second, looked at often; the writer samples every half second.
  auto places = ExportSlots::create(1, 3s, {64 * kKiB, 1s, 50ms});
  static constexpr int kPieces = 16;
  agent_core::http::Router router;
  router.get(
      "/trickle",
      [places](agent_core::http::Request request) -> asio::awaitable<agent_core::http::Response> {
        auto progress = std::make_shared<ReplyProgress>();
        agent_core::http::AdmissionSlot place =
            co_await places->take(progress, request.client_gone);
        if (!place) co_return agent_core::http::Response::empty(503);
        auto executor = co_await asio::this_coro::executor;
        auto response = agent_core::http::Response::streamed(
            200, std::make_shared<TrickleStream>(executor, std::move(place), kPieces, 250ms),
            "text/plain");
        response.progress = std::move(progress);
        co_return response;
      });
  agent_core::http::ServerOptions options;
  options.write_timeout = 2s;
  korven_test::ServerFixture server(std::move(router), options, 2);
  auto holder = korven_test::Connection::open(server.port());
  holder.send("GET /trickle HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto head = holder.read_head(60s);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The waiter looks for a slow holder for three seconds, while the holder's pieces go on
  // coming for four.
  auto waiter = korven_test::Connection::open(server.port());
  waiter.send("GET /trickle HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string body;
  while (auto chunk = holder.read_chunk(60s)) {
    if (chunk->empty()) break;
    body += *chunk;
  }
  std::string whole;
  for (int i = 0; i < kPieces; ++i) whole += "piece\n";
  EXPECT_EQ(body, whole);
  auto waited = waiter.read_reply(false, 60s);
  ASSERT_TRUE(waited);
  // Refused after its wait, or given the place the holder gave back at its end.
  EXPECT_TRUE(waited->status == 503 || waited->body == whole) << waited->status;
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
    agent_core::api::HttpState state{std::nullopt,
                                     std::nullopt,
                                     agent_core::metrics::MetricsRegistry::create().value(),
                                     healthy,
                                     agent_core::status::StatusState::create(healthy),
                                     store_,
                                     false,
                                     true,
                                     &io_.pool(),
                                     {100ms, 10s}};
    exports = ExportSlots::create(1, 200ms);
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
            std::make_shared<const agent_core::http::Router>(agent_core::api::build_router(state)),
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
  std::shared_ptr<ExportSlots> exports;

 private:
  std::filesystem::path root_;
  korven_test::IoRunner io_;
  std::shared_ptr<agent_core::tsdb::LocalTsdb> store_;
  uint16_t port_ = 0;
  agent_core::runtime::JoinHandle<agent_core::Result<void>> task_;
};

TEST(ExportSlots, AnExportWithoutAPlaceIsAnswered503WithRetryAfter) {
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
