// The accept loop when the process runs out of descriptors. Not run under AddressSanitizer:
// its memory probe needs a pipe, and with every descriptor taken it reports false errors.
// The ThreadSanitizer run covers it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "api/export_slots.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "runtime/blocking.hpp"
#include "runtime/io_threads.hpp"
#include "runtime/task.hpp"
#include "support/http_client.hpp"
#include "support/io_runner.hpp"
#include "support/server_fixture.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent_core::http::Request;
using agent_core::http::Response;
using agent_core::http::Router;

namespace {

Router text_router() {
  Router r;
  r.get("/text",
        [](Request) -> asio::awaitable<Response> { co_return Response::text(200, "hello"); });
  return r;
}

// The text router with at most `max_connections` open (0: the server's own bound), on an
// io_context of `threads` threads.
korven_test::ServerFixture text_server(unsigned threads, std::size_t max_connections = 0) {
  agent_core::http::ServerOptions options;
  options.max_connections = max_connections;
  return korven_test::ServerFixture(text_router(), options, threads);
}

TEST(ServerConcurrency, AcceptLoopSurvivesRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "descriptor exhaustion breaks the address sanitizer's probes";
#endif
  agent_core::http::ServerOptions options;
  options.accept_retry_pause = 100ms;
  korven_test::IoRunner io;
  auto bound = io.run(agent_core::http::Listener::bind(io.executor(), "127.0.0.1:0", io.pool()));
  ASSERT_TRUE(bound.ok());
  struct {
    uint16_t p;
    uint16_t port() const { return p; }
  } server{bound->port()};
  asio::co_spawn(io.executor(),
                 agent_core::http::serve(std::move(bound.value()),
                                         std::make_shared<const Router>(text_router()), options),
                 asio::detached);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Use up every descriptor but one, which the client socket takes.
  std::vector<int> hogs;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    hogs.push_back(fd);
  }
  ASSERT_GT(hogs.size(), 1u);
  ::close(hogs.back());
  hogs.pop_back();
  std::optional<korven_test::Connection> c;
  c.emplace(korven_test::Connection::open(server.port()));
  c->send("GET /text HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(300ms);  // the server's accepts fail with EMFILE meanwhile
  for (int fd : hogs) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  auto r = c->read_reply(false, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

// The sockets this process has open: the server's and the test's own clients. Other kinds of
// descriptor come and go on any thread (the undefined-behaviour checker opens a pipe for a type
// check it has not cached), so counting them all would blame the server for them.
std::size_t open_sockets() {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.native().starts_with("socket:")) ++n;
  }
  return n;
}

TEST(ServerConcurrency, ConnectionsDroppedToMakeRoomLeakNoDescriptor) {
  constexpr std::size_t kBound = 8;
  auto server = text_server(4, kBound);
  const uint16_t port = server.port();
  const std::size_t before = open_sockets();
  // Idle openers race requesters for the eight places; some requests lose theirs, which is
  // the policy, but the server must let go of every connection it dropped. The clients keep
  // their sockets open through the count, so only the server's closes can bring it down.
  std::vector<std::vector<korven_test::Connection>> held(4);
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([port, t, &mine = held[t]] {
      for (int i = 0; i < 30; ++i) {
        mine.push_back(korven_test::Connection::open(port));
        if ((i + t) % 2 != 0) continue;
        try {
          mine.back().send("GET /text HTTP/1.1\r\nHost: x\r\n\r\n");
        } catch (const std::runtime_error&) {
          // Already dropped and reset by the server.
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  auto after = korven_test::request(port, "GET", "/text");
  EXPECT_EQ(after.body, "hello");
  std::size_t client_sockets = 0;
  for (const auto& mine : held) client_sockets += mine.size();
  // The clients' own sockets, and on the server's side at most the eight it may keep open.
  const std::size_t most = before + client_sockets + kBound;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (open_sockets() > most && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_LE(open_sockets(), most);
}

TEST(ServerConcurrency, ABurstBeyondTheBoundTakesNoMoreSocketsThanItsBudget) {
  constexpr std::size_t kBound = 8;  // and one spare socket for a close under way
  auto server = text_server(4, kBound);
  const uint16_t port = server.port();
  const std::size_t before = open_sockets();
  // Counted before each socket opens, so the server's share is never overstated.
  std::atomic<std::size_t> clients{0};
  std::atomic<bool> done{false};
  std::size_t most = 0;
  std::thread sampler([&] {
    while (!done) {
      const std::size_t open = open_sockets();
      const std::size_t mine = before + clients.load();
      if (open > mine) most = std::max(most, open - mine);
    }
  });
  std::vector<std::vector<korven_test::Connection>> held(4);
  std::vector<std::thread> openers;
  for (int t = 0; t < 4; ++t) {
    openers.emplace_back([port, &clients, &mine = held[t]] {
      for (int i = 0; i < 100; ++i) {
        ++clients;
        mine.push_back(korven_test::Connection::open(port));
        try {
          mine.back().send("GET /text HTTP/1.1\r\nHost: x\r\n\r\n");
        } catch (const std::runtime_error&) {
          // Already dropped and reset by the server.
        }
      }
    });
  }
  for (auto& t : openers) t.join();
  std::this_thread::sleep_for(300ms);
  done = true;
  sampler.join();
  EXPECT_LE(most, kBound + 1);
  EXPECT_EQ(korven_test::request(port, "GET", "/text").body, "hello");
}

}  // namespace

namespace {

TEST(ServerConcurrency, ABurstLargerThanOneWakeIsAcceptedWhole) {
  auto server = text_server(4);
  const uint16_t port = server.port();
  // More connections than one wake takes wait in the listen queue together; each is answered.
  std::vector<korven_test::Connection> burst;
  for (int i = 0; i < 600; ++i) {
    burst.push_back(korven_test::Connection::open(port));
    burst.back().send("GET /text HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  int answered = 0;
  for (auto& c : burst) {
    auto r = c.read_reply(false, 10s);
    if (r && r->body == "hello") ++answered;
  }
  EXPECT_EQ(answered, 600);
}

// Every connection queued when the loop wakes is taken in that wake, before any of them is
// served. With the loop's one thread held while a burst of three times the bound queues up,
// each newcomer makes room by closing the one that has waited longest for a request no session
// has read yet: only the burst's newest connections are answered.
TEST(ServerConcurrency, AWakeTakesEveryQueuedConnectionBeforeAnyIsServed) {
  // Each reply tells how many of the burst's connections the server had accepted when its
  // handler ran: server and clients share this process, so each one accepted is a socket more.
  std::atomic<std::size_t> baseline{0};
  Router router;
  router.get("/accepted", [&baseline](Request) -> asio::awaitable<Response> {
    co_return Response::text(200, std::to_string(open_sockets() - baseline.load()));
  });
  korven_test::ServerFixture server(std::move(router), {}, 1);  // one thread, to hold
  const uint16_t port = server.port();
  ASSERT_EQ(korven_test::request(port, "GET", "/accepted").status, 200u);  // the loop waits
  std::promise<void> holding, release;
  asio::post(server.io().io(), [&holding, released = release.get_future()] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  constexpr std::size_t kBurst = 12;
  std::vector<korven_test::Connection> burst;
  for (std::size_t i = 0; i < kBurst; ++i) {
    burst.push_back(korven_test::Connection::open(port));
    burst.back().send("GET /accepted HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  // Queued in the kernel, not yet accepted: none of them is a socket here yet.
  baseline = open_sockets();
  release.set_value();
  auto first = burst[0].read_reply(false, 5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(std::stoul(first->body), kBurst) << "the first request was served before the rest "
                                                "of the queue was accepted";
  for (std::size_t i = 1; i < kBurst; ++i) {
    auto r = burst[i].read_reply(false, 5s);
    EXPECT_TRUE(r && r->status == 200u) << i;
  }
}

// Connections handed to loops of their own run there, in turn, not on the accepting thread, and
// one dropped to make room is closed on its own loop while the others serve.
TEST(ServerConcurrency, ConnectionsRunOnTheLoopsTheyAreGiven) {
  agent_core::runtime::IoThreads loops(3);
  std::mutex mutex;
  std::set<std::thread::id> handler_threads;
  Router router;
  router.get("/where", [&](Request) -> asio::awaitable<Response> {
    std::lock_guard lock(mutex);
    handler_threads.insert(std::this_thread::get_id());
    co_return Response::text(200, "hello");
  });
  agent_core::http::ServerOptions options;
  options.max_connections = 2;
  options.connection_executor = [&loops] { return loops.next(); };
  korven_test::ServerFixture server(std::move(router), options, 1);
  const uint16_t port = server.port();
  std::promise<std::thread::id> accepting;
  asio::post(server.io().io(), [&accepting] { accepting.set_value(std::this_thread::get_id()); });
  const std::thread::id accepting_thread = accepting.get_future().get();

  // Two connections wait without a request, each on a loop; a third fills the bound, so its
  // admission closes the one that has waited longest.
  auto first = korven_test::Connection::open(port);
  auto second = korven_test::Connection::open(port);
  EXPECT_EQ(korven_test::request(port, "GET", "/where").body, "hello");
  EXPECT_TRUE(first.closed_within(5s));
  second.send("GET /where HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto reply = second.read_reply(false, 5s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "hello");
  // The next connection goes to the first loop again.
  EXPECT_EQ(korven_test::request(port, "GET", "/where").body, "hello");

  std::lock_guard lock(mutex);
  EXPECT_EQ(handler_threads.size(), 3u);
  EXPECT_EQ(handler_threads.count(accepting_thread), 0u);
}

// Accepts that outrun the connections' loop (a loaded machine) do not close connections whose
// requests were never read: the accept loop waits, and every request is answered.
TEST(ServerConcurrency, AcceptsThatOutrunTheLoopsCloseNoRequestUnread) {
  asio::io_context stalled;
  auto work = asio::make_work_guard(stalled);
  agent_core::http::ServerOptions options;
  options.max_connections = 2;
  options.connection_executor = [&stalled] { return stalled.get_executor(); };
  korven_test::ServerFixture server(text_router(), options, 1);
  std::vector<korven_test::Connection> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(korven_test::Connection::open(server.port()));
    clients.back().send("GET /text HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  // Time for the accept loop to take what it will while no session can run.
  std::this_thread::sleep_for(300ms);
  std::thread loop([&stalled] { stalled.run(); });
  for (std::size_t i = 0; i < clients.size(); ++i) {
    auto reply = clients[i].read_reply(false, 5s);
    EXPECT_TRUE(reply && reply->status == 200u && reply->body == "hello") << i;
  }
  work.reset();
  stalled.stop();
  loop.join();
}

// The daemon's order: the connections' loops are built first and go last, after the loop that
// accepts. A stop that comes while the accept loop waits for room (its one connection accepted
// and not yet read, its loop held up) leaves that session registered when the accepting loop
// goes; it ends with its own loop and must touch nothing of the one gone.
TEST(ServerConcurrency, SessionsEndingAfterTheAcceptingLoopIsGoneTouchNothingOfIt) {
  std::optional<agent_core::runtime::IoThreads> connections(std::in_place, 1);
  asio::io_context& connection_loop = connections->next().context();
  std::optional<korven_test::Connection> client;
  {
    // The accepting loop on one thread, with its pool, in the daemon's order of members.
    korven_test::IoRunner io(1);
    auto listener =
        io.run(agent_core::http::Listener::bind(io.executor(), "127.0.0.1:0", io.pool()));
    ASSERT_TRUE(listener.ok());
    const uint16_t port = listener->port();
    std::promise<void> holding, release;
    auto released = release.get_future().share();
    asio::post(connection_loop, [&holding, released] {
      holding.set_value();
      released.wait();
    });
    holding.get_future().wait();
    std::atomic<int> asked{0};
    agent_core::http::ServerOptions options;
    options.max_connections = 1;
    options.connection_executor = [&] {
      ++asked;
      return asio::any_io_executor(connection_loop.get_executor());
    };
    asio::co_spawn(io.io(),
                   agent_core::http::serve(std::move(listener.value()),
                                           std::make_shared<const Router>(text_router()), options),
                   asio::detached);
    client.emplace(korven_test::Connection::open(port));
    for (auto until = std::chrono::steady_clock::now() + 60s;
         asked == 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    // The accept that asked for a loop runs on to the wait for room in the same turn, so once
    // the accepting thread has taken a later job, the accept loop waits.
    std::promise<void> turned;
    asio::post(io.io(), [&turned] { turned.set_value(); });
    turned.get_future().wait();
    EXPECT_EQ(asked, 1);  // no socket made for a further connection: no room for one

    // The daemon's stop: the accepting loop first, then the connections' loops.
    io.stop();
    std::thread stopping([&connections] { connections->stop(); });
    while (!connection_loop.stopped()) std::this_thread::sleep_for(1ms);
    release.set_value();
    stopping.join();
  }
  // The accepting loop is gone; the session still registered goes with its loop now.
  connections.reset();
}

struct PlaceCounts {
  std::atomic<int> inside{0}, most{0}, served{0}, turned_away{0}, finished{0};
};

// Takes a place and holds it for a millisecond, counting how many hold one at once.
asio::awaitable<void> take_and_hold(std::shared_ptr<agent_core::api::ExportSlots> places,
                                    PlaceCounts& counts) {
  auto place = co_await places->take();
  if (place) {
    int now = ++counts.inside;
    for (int seen = counts.most; now > seen && !counts.most.compare_exchange_weak(seen, now);) {
    }
    asio::steady_timer hold(co_await asio::this_coro::executor, 1ms);
    co_await hold.async_wait(asio::use_awaitable);
    --counts.inside;
    ++counts.served;
  } else {
    ++counts.turned_away;
  }
  ++counts.finished;
}

TEST(ExportSlotsConcurrency, PlacesHandedOnAcrossStrandsNeverExceedTheirNumber) {
  PlaceCounts counts;  // outlives the run time's threads
  korven_test::IoRunner io(4);
  auto places = agent_core::api::ExportSlots::create(2, 20ms);
  constexpr int kTakers = 64;
  for (int i = 0; i < kTakers; ++i)
    asio::co_spawn(asio::make_strand(io.io()), take_and_hold(places, counts), asio::detached);
  for (auto until = std::chrono::steady_clock::now() + 10s;
       counts.finished < kTakers && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(counts.finished, kTakers);
  EXPECT_LE(counts.most, 2);
  EXPECT_GT(counts.served, 2);  // places were handed on, not only taken at once
  EXPECT_EQ(counts.served + counts.turned_away, kTakers);
  for (auto until = std::chrono::steady_clock::now() + 2s;
       places->running() > 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(places->running(), 0u);
  EXPECT_EQ(places->waiting(), 0u);
}

}  // namespace
