// Router, body rejections, event stream framing and the server on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <stdexcept>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's own count of heap bytes in use (its interface header is not installed).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "api/events.hpp"
#include "http/body_budget.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/socket_address.hpp"
#include "runtime/task.hpp"
#include "support/http_client.hpp"
#include "support/io_runner.hpp"
#include "support/server_fixture.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent_core::http::BodyError;
using agent_core::http::BodyErrorKind;
using agent_core::http::Request;
using agent_core::http::Response;
using agent_core::http::Router;

namespace {

agent_core::http::Handler echo(std::string tag) {
  return [tag](Request r) -> asio::awaitable<Response> {
    co_return Response::text(200, tag + " " + r.method + " " + r.path + " ?" + r.query);
  };
}

Router sample_router() {
  Router sub;
  sub.get("/metrics", echo("sub")).post("/register", echo("sub"));
  Router r;
  r.get("/", echo("top")).get("/metrics", echo("top")).post("/submit", echo("top"));
  r.mount("/orchestrator", std::move(sub));
  return r;
}

TEST(Router, ExactPathsMethodsAndMounts) {
  korven_test::IoRunner io(1);
  Router router = sample_router();
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;   // expected body ("" means empty)
    std::string allow;  // expected Allow header ("" means none)
  };
  const std::vector<Case> cases = {
      {"GET", "/metrics", 200, "top GET /metrics ?", ""},
      {"HEAD", "/metrics", 200, "top HEAD /metrics ?", ""},
      {"GET", "/metrics?x=1&y", 200, "top GET /metrics ?x=1&y", ""},
      {"POST", "/metrics", 405, "", "GET,HEAD"},
      {"DELETE", "/metrics", 405, "", "GET,HEAD"},
      {"GET", "/submit", 405, "", "POST"},
      {"GET", "/metrics/", 404, "", ""},
      {"GET", "/Metrics", 404, "", ""},
      {"GET", "/nothing", 404, "", ""},
      {"GET", "/orchestrator/metrics", 200, "sub GET /metrics ?", ""},
      {"POST", "/orchestrator/register", 200, "sub POST /register ?", ""},
      {"GET", "/orchestrator/register", 405, "", "POST"},
      {"GET", "/orchestrator", 404, "", ""},
      {"GET", "/orchestrator/", 404, "", ""},
      {"GET", "/orchestratorx/metrics", 404, "", ""},
      // The absolute form routes by the URL's path and query.
      {"GET", "http://127.0.0.1:9100/metrics", 200, "top GET /metrics ?", ""},
      {"GET", "HTTP://node-7:9100/metrics?x=1", 200, "top GET /metrics ?x=1", ""},
      {"GET", "https://[::1]:9100/orchestrator/metrics", 200, "sub GET /metrics ?", ""},
      {"POST", "http://h/submit", 200, "top POST /submit ?", ""},
      {"GET", "http://h:9100", 200, "top GET / ?", ""},
      {"GET", "http://h:9100?x=1", 200, "top GET / ?x=1", ""},
      {"GET", "http://h:9100/metrics/", 404, "", ""},
      {"GET", "ftp://h/metrics", 404, "", ""},
      {"GET", "127.0.0.1:9100/metrics", 404, "", ""},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    auto [path, query] = agent_core::http::split_request_target(c.target);
    req.path = path;
    req.query = query;
    Response res = io.run(router.dispatch(req));
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    const std::string* allow = res.headers.find("Allow");
    EXPECT_EQ(allow ? *allow : "", c.allow);
  }
}

TEST(Router, RoutesSayWhetherTheyTakeABodyAndGuardsAnswerFromTheHeader) {
  korven_test::IoRunner io(1);
  int guard_calls = 0;
  std::string guarded_path;
  Router sub;
  sub.get("/metrics", echo("sub")).post("/register", echo("sub"));
  sub.guard([&](const Request& r) -> std::optional<Response> {
    ++guard_calls;
    guarded_path = r.path;
    if (r.headers.contains("x-pass")) return std::nullopt;
    return Response::empty(401);
  });
  Router router;
  router.get("/metrics", echo("top")).post("/submit", echo("top"));
  router.mount("/orchestrator", std::move(sub));
  struct Case {
    std::string method, path;
    bool pass;
    unsigned answer;  // 0: the handler runs
    bool takes_body;
    int guard_calls;
  };
  const std::vector<Case> cases = {
      {"GET", "/metrics", false, 0, false, 0},
      {"HEAD", "/metrics", false, 0, false, 0},
      {"POST", "/submit", false, 0, true, 0},
      {"POST", "/metrics", false, 405, false, 0},
      {"PUT", "/nothing", false, 404, false, 0},
      {"POST", "/orchestrator/register", false, 401, false, 1},
      {"POST", "/orchestrator/register", true, 0, true, 1},
      {"GET", "/orchestrator/metrics", false, 401, false, 1},
      {"GET", "/orchestrator/metrics", true, 0, false, 1},
      // The framework's own answers come before the guard.
      {"GET", "/orchestrator/register", false, 405, false, 0},
      {"POST", "/orchestrator/nothing", false, 404, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + (c.pass ? " pass" : ""));
    guard_calls = 0;
    Request req;
    req.method = c.method;
    req.path = c.path;
    if (c.pass) req.headers.add("X-Pass", "1");
    Router::Resolved resolved = router.resolve(req);
    EXPECT_EQ(guard_calls, c.guard_calls);
    if (c.guard_calls > 0) {
      EXPECT_EQ(guarded_path, req.path);  // the mount's own path
    }
    if (c.answer == 0) {
      ASSERT_NE(resolved.handler, nullptr);
      EXPECT_FALSE(resolved.answer);
      EXPECT_EQ(resolved.takes_body, c.takes_body);
    } else {
      EXPECT_EQ(resolved.handler, nullptr);
      ASSERT_TRUE(resolved.answer);
      EXPECT_EQ(resolved.answer->status, c.answer);
    }
    // dispatch keeps the same verdict.
    req.path = c.path;
    EXPECT_EQ(io.run(router.dispatch(req)).status, c.answer == 0 ? 200u : c.answer);
  }
}

TEST(JsonBody, RejectionsInTheirOrder) {
  struct Rec {
    int v;
  };
  auto decode = [](std::string_view text) -> std::variant<Rec, BodyError> {
    if (text == "{\"v\":1}") return Rec{1};
    if (text.empty() || text.front() != '{')
      return BodyError{BodyErrorKind::Syntax, "expected value at line 1 column 1"};
    return BodyError{BodyErrorKind::Data, "missing field `v` at line 1 column 2"};
  };
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;  // 0: accepted
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "{\"v\":1}", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", "{\"v\":1}", 415, "Expected request with `Content-Type: application/json`"},
      {"application/jsonx", "{\"v\":1}", 415,
       "Expected request with `Content-Type: application/json`"},
      {"application/json", "{\"v\":1}", 0, ""},
      {"Application/JSON; charset=utf-8", "{\"v\":1}", 0, ""},
      {"application/problem+json", "{\"v\":1}", 0, ""},
      {"application/json", "nope", 400,
       "Failed to parse the request body as JSON: expected value at line 1 column 1"},
      {"application/json", "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `v` at line 1 "
       "column 2"},
      {"application/json", std::string(agent_core::http::kBodyLimit + 1, ' '), 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = "POST";
    if (c.content_type) req.headers.add("Content-Type", *c.content_type);
    req.body = c.body;
    auto out = agent_core::http::json_body<Rec>(req, decode);
    SCOPED_TRACE(c.content_type.value_or("(none)") + " " + c.body.substr(0, 20));
    if (c.status == 0) {
      ASSERT_EQ(out.index(), 0u);
      EXPECT_EQ(std::get<0>(out).v, 1);
    } else {
      ASSERT_EQ(out.index(), 1u);
      const Response& r = std::get<1>(out);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.text);
      EXPECT_EQ(*r.headers.find("content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(SocketAddress, OnlyIpAddressWithPortParses) {
  struct Case {
    std::string text;
    bool parses;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1:9100", true},
                                         {"0.0.0.0:0", true},
                                         {"[::1]:9100", true},
                                         {"[::ffff:127.0.0.1]:80", true},
                                         {"localhost:9100", false},
                                         {"::1", false},
                                         {"::1:9100", false},
                                         {"127.0.0.1", false},
                                         {"127.1:80", false},
                                         {"127.0.0.1:65536", false},
                                         {"127.0.0.1:+80", false},
                                         {"[127.0.0.1]:80", false},
                                         {"", false}}) {
    EXPECT_EQ(agent_core::http::parse_socket_address(c.text).has_value(), c.parses) << c.text;
  }
}

// Every address of 127.0.0.0/8 is loopback (some distributions name the host 127.0.1.1), and
// of IPv6 only ::1 itself.
TEST(SocketAddress, LoopbackIsAllOf127Slash8AndOnlyIpv6Localhost) {
  struct Case {
    std::string ip;
    bool v6;
    bool loopback;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1", false, true},
                                         {"127.0.1.1", false, true},
                                         {"127.0.0.0", false, true},
                                         {"127.255.255.255", false, true},
                                         {"126.255.255.255", false, false},
                                         {"128.0.0.1", false, false},
                                         {"0.0.0.0", false, false},
                                         {"10.0.0.1", false, false},
                                         {"::1", true, true},
                                         {"::", true, false},
                                         {"::2", true, false},
                                         {"::ffff:127.0.0.1", true, false},
                                         {"not an address", false, false}}) {
    EXPECT_EQ(agent_core::http::is_loopback({c.ip, 80, c.v6}), c.loopback) << c.ip;
  }
}

TEST(EventFrames, DataLinesAndKeepAlive) {
  EXPECT_EQ(agent_core::api::sse_data_event("{\"a\":1}"), "data: {\"a\":1}\n\n");
  EXPECT_EQ(agent_core::api::sse_data_event("a\nb\r\nc"), "data: a\ndata: b\ndata: c\n\n");
  EXPECT_EQ(agent_core::api::kSseKeepAlive, ":\n\n");
}

using korven_test::ServerFixture;

class PiecesStream final : public agent_core::http::BodyStream {
 public:
  explicit PiecesStream(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  asio::awaitable<std::optional<std::string>> next() override {
    if (i_ == pieces_.size()) co_return std::nullopt;
    co_return pieces_[i_++];
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t i_ = 0;
};

Router server_router() {
  Router r;
  r.get("/text",
        [](Request) -> asio::awaitable<Response> { co_return Response::text(200, "hello"); });
  r.post("/size", [](Request req) -> asio::awaitable<Response> {
    co_return Response::text(200, std::to_string(req.body.size()));
  });
  r.get("/fail", [](Request) -> asio::awaitable<Response> {
    throw std::runtime_error("handler broke");
    co_return Response::empty(200);
  });
  r.get("/pieces", [](Request) -> asio::awaitable<Response> {
    co_return Response::streamed(
        200, std::make_shared<PiecesStream>(std::vector<std::string>{"ab", "", "cde"}),
        "text/plain");
  });
  return r;
}

TEST(Server, KeepAliveContentLengthAndConnectionClose) {
  ServerFixture server(server_router());
  auto c = korven_test::Connection::open(server.port());
  c.send("GET /text HTTP/1.1\r\nHost: x\r\n\r\nGET /text HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    auto r = c.read_reply();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-length"), "5");
    EXPECT_EQ(r->body, "hello");
    EXPECT_FALSE(r->header("connection").has_value());
  }
  // A body that arrives in two pieces on a kept connection.
  c.send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab");
  EXPECT_TRUE(c.silent_for(100ms));
  c.send("cde");
  auto posted = c.read_reply();
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body, "5");
  c.send("GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->header("content-length"), "0");
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(c.closed_within(2s));
}

TEST(Server, HeadSendsTheHeadersAloneAndTheConnectionGoesOn) {
  ServerFixture server(server_router());
  auto c = korven_test::Connection::open(server.port());
  c.send("HEAD /text HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.read_reply(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), "5");
  EXPECT_TRUE(c.silent_for(200ms));
  c.send("HEAD /pieces HTTP/1.1\r\nHost: x\r\n\r\n");
  auto streamed = c.read_reply(true);
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->header("transfer-encoding"), "chunked");
  EXPECT_TRUE(c.silent_for(200ms));
  c.send("GET /text HTTP/1.1\r\nHost: x\r\n\r\n");
  auto after = c.read_reply();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "hello");
}

// A shared body goes out from its owner's buffer, framed by its length, and HEAD sends that
// length alone. One larger than the socket takes at once is written on after its handler has
// returned, from a buffer that only the reply holds.
TEST(Server, SharedBodyIsSentWholeFromItsBuffer) {
  std::string large(1 << 20, 'x');
  for (size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>('a' + i / 4096 % 26);
  Router r;
  r.get("/shared", [](Request) -> asio::awaitable<Response> {
    co_return Response::shared_text(200, std::make_shared<const std::string>("shared"),
                                    "text/plain");
  });
  r.get("/large", [large](Request) -> asio::awaitable<Response> {
    co_return Response::shared_text(200, std::make_shared<const std::string>(large), "text/plain");
  });
  ServerFixture server(std::move(r));
  auto c = korven_test::Connection::open(server.port(), 5000ms, 4096);
  for (const std::string method : {"GET", "HEAD"}) {
    c.send(method + " /shared HTTP/1.1\r\nHost: x\r\n\r\n");
    auto got = c.read_reply(method == "HEAD");
    ASSERT_TRUE(got) << method;
    EXPECT_EQ(got->header("content-type"), "text/plain") << method;
    EXPECT_EQ(got->header("content-length"), "6") << method;
    EXPECT_EQ(got->body, method == "HEAD" ? "" : "shared");
  }
  EXPECT_TRUE(c.silent_for(200ms));
  c.send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
  auto whole = c.read_reply(false, 30s);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->header("content-length"), std::to_string(large.size()));
  EXPECT_TRUE(whole->body == large);
}

TEST(Server, BodyLimitMalformedRequestsAndFailingHandlers) {
  ServerFixture server(server_router());
  const std::size_t limit = agent_core::http::kBodyLimit;
  auto at_limit = korven_test::request(server.port(), "POST", "/size", "", std::string(limit, 'x'));
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.body, std::to_string(limit));

  // Refused from the announced length, before the body is read.
  auto c = korven_test::Connection::open(server.port());
  c.send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(limit + 1) +
         "\r\n\r\n");
  auto over = c.read_reply();
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_TRUE(c.closed_within(2s));

  auto bad = korven_test::Connection::open(server.port());
  bad.send("NOT A REQUEST\r\n\r\n");
  auto refused = bad.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_TRUE(bad.closed_within(2s));

  auto failing = korven_test::Connection::open(server.port());
  failing.send("GET /fail HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(failing.closed_within(2s));
  // The server goes on.
  EXPECT_EQ(korven_test::request(server.port(), "GET", "/text").body, "hello");
}

TEST(Server, StreamedBodiesAreChunkedOrCloseDelimitedForOldClients) {
  ServerFixture server(server_router());
  auto c = korven_test::Connection::open(server.port());
  c.send("GET /pieces HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("transfer-encoding"), "chunked");
  EXPECT_FALSE(head->header("content-length").has_value());
  EXPECT_EQ(c.read_chunk(), "ab");
  EXPECT_EQ(c.read_chunk(), "cde");  // empty pieces are not sent: they would end the body
  EXPECT_EQ(c.read_chunk(), "");

  auto old = korven_test::Connection::open(server.port());
  old.send("GET /pieces HTTP/1.0\r\n\r\n");
  auto r = old.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, "HTTP/1.0");
  EXPECT_EQ(r->body, "abcde");
}

// Gives one piece, then fails.
class BreakingStream final : public agent_core::http::BodyStream {
 public:
  asio::awaitable<std::optional<std::string>> next() override {
    if (given_++ == 0) co_return std::string("first");
    throw std::runtime_error("block unreadable");
  }

 private:
  int given_ = 0;
};

TEST(Server, ABodyThatFailsCutsTheTransferWithoutItsLastChunk) {
  Router r;
  r.get("/breaks", [](Request) -> asio::awaitable<Response> {
    co_return Response::streamed(200, std::make_shared<BreakingStream>(), "text/plain");
  });
  r.get("/text",
        [](Request) -> asio::awaitable<Response> { co_return Response::text(200, "hello"); });
  ServerFixture server(std::move(r));
  auto c = korven_test::Connection::open(server.port());
  // Pipelined: a cut transfer must not be taken for a finished reply followed by the next.
  c.send("GET /breaks HTTP/1.1\r\nHost: x\r\n\r\nGET /text HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(c.read_chunk(), "first");
  EXPECT_TRUE(c.closed_within(2s));  // no last chunk and no second reply
  EXPECT_EQ(korven_test::request(server.port(), "GET", "/text").body, "hello");
}

// Without chunked framing only the way the connection ends tells a cut body from a whole one.
TEST(Server, AStreamedReplyThatIsCutEndsWithAResetAndAWholeOneWithAClose) {
  Router r = server_router();
  r.get("/breaks", [](Request) -> asio::awaitable<Response> {
    co_return Response::streamed(200, std::make_shared<BreakingStream>(), "text/plain");
  });
  ServerFixture server(std::move(r));
  struct Case {
    std::string request;
    bool half_close;
    bool reset;
  };
  const std::vector<Case> cases = {
      {"GET /breaks HTTP/1.0\r\n\r\n", false, true},
      {"GET /pieces HTTP/1.0\r\n\r\n", true, true},  // the client left: gone, not served
      {"GET /breaks HTTP/1.1\r\nHost: x\r\n\r\n", false, true},
      {"GET /pieces HTTP/1.0\r\n\r\n", false, false},
      {"GET /pieces HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto conn = korven_test::Connection::open(server.port());
    conn.send(c.request);
    if (c.half_close) conn.half_close();
    auto head = conn.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(conn.reset_within(2s), c.reset);
  }
}

// The same piece again and again, `count` times; `asked_past_end` is set once the server asks
// for more after the last piece, that is once it has written every piece.
class RepeatedStream final : public agent_core::http::BodyStream {
 public:
  RepeatedStream(std::string piece, std::size_t count,
                 std::shared_ptr<std::atomic<bool>> asked_past_end)
      : piece_(std::move(piece)), left_(count), asked_past_end_(std::move(asked_past_end)) {}
  asio::awaitable<std::optional<std::string>> next() override {
    if (left_ == 0) {
      asked_past_end_->store(true);
      co_return std::nullopt;
    }
    --left_;
    co_return piece_;
  }

 private:
  std::string piece_;
  std::size_t left_;
  std::shared_ptr<std::atomic<bool>> asked_past_end_;
};

// A stream that ended whole is closed, not reset, however much of it still waits in the
// server's send queue for a client that has not read it yet: a reset would throw that away.
TEST(Server, AWholeStreamReachesAClientThatReadsSlowlyAndEndsWithAClose) {
  // 1 MiB: far more than the client's small receive buffer, well within what the server's send
  // buffer grows to, so that the server finishes before the client reads anything.
  static constexpr std::size_t kPiece = 64 * 1024, kPieces = 16;
  auto written = std::make_shared<std::atomic<bool>>(false);
  Router r;
  r.get("/large", [written](Request) -> asio::awaitable<Response> {
    co_return Response::streamed(
        200, std::make_shared<RepeatedStream>(std::string(kPiece, 'x'), kPieces, written),
        "text/plain");
  });
  ServerFixture server(std::move(r));
  for (const char* request : {"GET /large HTTP/1.0\r\n\r\n",
                              "GET /large HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}) {
    SCOPED_TRACE(request);
    written->store(false);
    auto conn = korven_test::Connection::open(server.port(), 5s, 16 * 1024);
    conn.send(request);
    for (auto until = std::chrono::steady_clock::now() + 5s;
         !written->load() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);  // the end of the reply, and the close after it
    auto reply = conn.read_reply(false, 10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body.size(), kPiece * kPieces);
    EXPECT_FALSE(conn.reset_within(2s));
  }
}

// Heap bytes in use by this process; a sanitizer's allocator keeps its own count.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Never ends by itself: holds its connection until the server stops.
class HeldStream final : public agent_core::http::BodyStream {
 public:
  asio::awaitable<std::optional<std::string>> next() override {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::minutes(10));
    co_await timer.async_wait(asio::use_awaitable);
    co_return std::nullopt;
  }
};

// A header of `fields` long fields after Host, about 62 KB in all (under the header limit),
// without its blank line.
std::string many_field_header(const std::string& request_line, int fields) {
  std::string head = request_line + " HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < fields; ++i)
    head += "x" + std::to_string(1000 + i) + ": " + std::string(62000 / fields, 'v') + "\r\n";
  return head;
}

TEST(Server, AStreamKeepsNothingOfItsRequestsHeader) {
  Router r;
  r.get("/held", [](Request) -> asio::awaitable<Response> {
    co_return Response::streamed(200, std::make_shared<HeldStream>(), "text/plain");
  });
  ServerFixture server(std::move(r));
  std::string request = many_field_header("GET /held", 99) + "\r\n";
  constexpr std::size_t kStreams = 16;
  std::vector<korven_test::Connection> streams;
  const std::size_t before = heap_in_use();
  for (std::size_t i = 0; i < kStreams; ++i) {
    streams.push_back(korven_test::Connection::open(server.port()));
    streams.back().send(request);
    auto head = streams.back().read_head();
    ASSERT_TRUE(head);
    ASSERT_EQ(head->status, 200);
  }
  const std::size_t held = heap_in_use() - std::min(before, heap_in_use());
  // Less than the header's own bytes per stream; holding the parsed fields costs several times it.
  EXPECT_LT(held, kStreams * request.size()) << held / kStreams << " bytes per stream";
}

TEST(Server, EventStreamSendsAtOnceThenEveryPeriodAndKeepAliveWhenQuiet) {
  std::atomic<int> made{0};
  Router r;
  auto add = [&](std::string path, agent_core::api::EventStreamOptions opts) {
    r.get(path, [&made, opts](Request) -> asio::awaitable<Response> {
      auto stream = agent_core::api::make_event_stream(
          co_await asio::this_coro::executor,
          [&made] { return "{\"n\":" + std::to_string(++made) + "}"; }, opts);
      co_return agent_core::api::event_stream_response(stream);
    });
  };
  // A period long enough that half of it tells "at once" from "a period later" on a busy
  // machine; the keep-alive of the first never comes before its second event.
  constexpr auto kPeriod = 4s;
  add("/fast", {kPeriod, 1h});
  add("/quiet", {1h, 250ms});
  ServerFixture server(std::move(r));

  auto c = korven_test::Connection::open(server.port());
  c.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  auto start = std::chrono::steady_clock::now();
  auto head = c.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("content-type"), "text/event-stream");
  EXPECT_EQ(head->header("cache-control"), "no-cache");
  auto first = c.read_chunk(kPeriod / 2);
  auto first_at = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rfind("data: {\"n\":", 0), 0u) << *first;
  EXPECT_EQ(first->substr(first->size() - 3), "}\n\n");
  EXPECT_LT(first_at, kPeriod / 2);
  auto second = c.read_chunk(60s);
  auto second_at = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rfind("data: ", 0), 0u);
  EXPECT_GE(second_at, kPeriod / 2);

  auto q = korven_test::Connection::open(server.port());
  q.send("GET /quiet HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(q.read_head());
  auto event = q.read_chunk(60s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->rfind("data: ", 0), 0u);
  EXPECT_EQ(q.read_chunk(60s), ":\n\n");
  EXPECT_EQ(q.read_chunk(60s), ":\n\n");
}

TEST(Server, RequestsThatStallAndIdleConnectionsAreClosedInTheirTime) {
  // Apart enough that a close tells which deadline fired: each case must close after its own
  // time-out and before the next longer one could have.
  agent_core::http::ServerOptions options;
  options.header_timeout = 200ms;
  options.body_timeout = 800ms;
  options.idle_timeout = 1600ms;
  ServerFixture server(server_router(), options);
  // Where the deadline's time starts: the connection's opening, the end of the request's
  // header, or the reply.
  enum class From { Open, Header, Reply };
  struct Case {
    std::string what, bytes;
    From from;
    std::chrono::milliseconds own, next;
  };
  for (const auto& c : std::vector<Case>{
           {"unfinished header", "GET /text HTTP/1.1\r\nHost: x\r\n", From::Open,
            options.header_timeout, options.body_timeout},
           {"unfinished body", "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nab",
            From::Header, options.body_timeout, options.idle_timeout},
           {"idle after a reply", "GET /text HTTP/1.1\r\nHost: x\r\n\r\n", From::Reply,
            options.idle_timeout, options.idle_timeout + 2s}}) {
    // Each time is measured from the client's step just before the server's clock starts.
    auto start = std::chrono::steady_clock::now();
    auto conn = korven_test::Connection::open(server.port());
    if (c.from == From::Header) start = std::chrono::steady_clock::now();
    conn.send(c.bytes);
    if (c.from == From::Reply) {
      ASSERT_TRUE(conn.read_reply()) << c.what;
      start = std::chrono::steady_clock::now();
    }
    EXPECT_TRUE(conn.closed_within(c.next)) << c.what;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // A little early allowed for the idle time: its clock starts as the reply is written.
    EXPECT_GE(elapsed, c.own - 50ms) << c.what;
    EXPECT_LT(elapsed, c.next) << c.what;
  }

  // A body that keeps coming, one byte every half of its time-out, is still cut at the body
  // time-out counted from its header: arriving pieces do not buy it more time.
  const auto step = options.body_timeout / 2;
  auto trickle = korven_test::Connection::open(server.port());
  const auto start = std::chrono::steady_clock::now();
  trickle.send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nx");
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < 3 * options.body_timeout) {
    closed = trickle.closed_within(step);
    if (closed) break;
    try {
      trickle.send("x");
    } catch (const std::runtime_error&) {
      closed = true;  // reset by the server as this byte came: the second step ends at the cut
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_GE(elapsed, options.body_timeout - 50ms);
  EXPECT_LT(elapsed, options.body_timeout + step);
}

// Endless pieces of 64 KiB.
class EndlessStream final : public agent_core::http::BodyStream {
 public:
  asio::awaitable<std::optional<std::string>> next() override {
    co_return std::string(64 * 1024, 'x');
  }
};

// A client with a small receive buffer that reads when told to, for the write time-out.
class SlowReader {
 public:
  SlowReader(uint16_t port, std::string_view request) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      throw std::runtime_error("send failed");
  }
  ~SlowReader() { ::close(fd_); }
  // Up to `most` bytes within a minute; 0 when the connection ended or nothing came.
  std::size_t read(std::size_t most) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) return 0;
    std::string buf(most, '\0');
    ssize_t n = ::recv(fd_, buf.data(), most, 0);
    if (n <= 0) return 0;
    received += static_cast<std::size_t>(n);
    return static_cast<std::size_t>(n);
  }
  // Reads `chunk` bytes every `pause` for `total`; false when a read came back empty.
  bool read_steadily(std::size_t chunk, std::chrono::milliseconds pause,
                     std::chrono::milliseconds total) {
    for (auto until = std::chrono::steady_clock::now() + total;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(pause)) {
      if (read(chunk) == 0) return false;
    }
    return true;
  }
  // True when the server ends the connection within `limit` while this side reads nothing.
  bool cut_within(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0 &&
           (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  std::size_t received = 0;

 private:
  int fd_;
};

TEST(Server, AWriteTimeOutCountsOnlyTimeInWhichTheClientTakesNothing) {
  agent_core::http::ServerOptions options;
  // Progress is sampled about once a second, so the time-out is a few samples long: a client
  // that a busy machine leaves unscheduled for a second still makes progress within it.
  options.write_timeout = 3s;
  Router r;
  r.get("/endless", [](Request) -> asio::awaitable<Response> {
    co_return Response::streamed(200, std::make_shared<EndlessStream>(), "text/plain");
  });
  const std::size_t big = 8 << 20;
  r.get("/big", [big](Request) -> asio::awaitable<Response> {
    co_return Response::text(200, std::string(big, 'y'));
  });
  ServerFixture server(std::move(r), options);
  for (std::string target : {"/endless", "/big"}) {
    // 40 KB/s: slow, so that each write waits far longer than the time-out, but steady.
    SlowReader steady(server.port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(steady.read_steadily(4096, 100ms, 8s)) << target;
    if (target == "/big") {
      while (steady.received <= big && steady.read(1 << 20) > 0) {
      }
      EXPECT_GT(steady.received, big) << "the whole reply, its header included";
    }
    // One that stops reading loses its connection once the time-out has passed.
    SlowReader stopped(server.port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_GT(stopped.read(4096), 0u) << target;
    EXPECT_TRUE(stopped.cut_within(60s)) << target;
  }
}

// Two connections at most: "/stream" keeps its connection busy for as long as it is read.
Router bounded_router() {
  Router r = server_router();
  r.get("/stream", [](Request) -> asio::awaitable<Response> {
    auto stream = agent_core::api::make_event_stream(co_await asio::this_coro::executor,
                                                     [] { return std::string("{}"); }, {50ms, 10s});
    co_return agent_core::api::event_stream_response(stream);
  });
  return r;
}

TEST(Server, AtTheConnectionBoundTheLongestWaitingMakesRoomAndStreamsStay) {
  agent_core::http::ServerOptions options;
  options.max_connections = 2;
  ServerFixture server(bounded_router(), options);

  auto idle_old = korven_test::Connection::open(server.port());
  auto idle_new = korven_test::Connection::open(server.port());
  EXPECT_EQ(korven_test::request(server.port(), "GET", "/text").body, "hello");
  EXPECT_TRUE(idle_old.closed_within(2s));
  EXPECT_TRUE(idle_new.silent_for(100ms));

  auto stream = korven_test::Connection::open(server.port());
  stream.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(stream.read_head());
  ASSERT_TRUE(stream.read_chunk());
  // The idle one gives way; then, with both open connections busy, a newcomer is closed
  // unanswered while the stream goes on.
  auto other = korven_test::Connection::open(server.port());
  EXPECT_TRUE(idle_new.closed_within(2s));
  other.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(other.read_head());
  auto refused = korven_test::Connection::open(server.port());
  EXPECT_TRUE(refused.closed_within(2s));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(stream.read_chunk(2s)) << i;
}

TEST(Bind, AddressInUseAndLookups) {
  korven_test::IoRunner io(2);
  auto first = io.run(agent_core::http::Listener::bind(io.executor(), "127.0.0.1:0", io.pool()));
  ASSERT_TRUE(first.ok());
  std::string taken = "127.0.0.1:" + std::to_string(first->port());
  auto second = io.run(agent_core::http::Listener::bind(io.executor(), taken, io.pool()));
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message().find("Address already in use"), std::string::npos)
      << second.error().message();

  auto looked_up =
      io.run(agent_core::http::Listener::bind(io.executor(), "localhost:0", io.pool()));
  ASSERT_TRUE(looked_up.ok()) << looked_up.error().render();
  EXPECT_NE(looked_up->port(), 0);
  // Whether it is a loopback listener is told by the address bound, whatever the text named.
  EXPECT_TRUE(first->loopback());
  EXPECT_TRUE(looked_up->loopback());
  auto any = io.run(agent_core::http::Listener::bind(io.executor(), "0.0.0.0:0", io.pool()));
  ASSERT_TRUE(any.ok()) << any.error().render();
  EXPECT_FALSE(any->loopback());
  // The address some distributions give the host's own name.
  auto host_name =
      io.run(agent_core::http::Listener::bind(io.executor(), "127.0.1.1:0", io.pool()));
  ASSERT_TRUE(host_name.ok()) << host_name.error().render();
  EXPECT_TRUE(host_name->loopback());

  auto no_port = io.run(agent_core::http::Listener::bind(io.executor(), "localhost", io.pool()));
  EXPECT_FALSE(no_port.ok());
}

// What is not a numeric socket address is split for the lookup, with its own refusals.
TEST(Bind, TextsThatAreNotSocketAddresses) {
  korven_test::IoRunner io(2);
  auto bracketed_v4 =
      io.run(agent_core::http::Listener::bind(io.executor(), "[127.0.0.1]:0", io.pool()));
  ASSERT_TRUE(bracketed_v4.ok()) << bracketed_v4.error().render();
  EXPECT_TRUE(bracketed_v4->loopback());
  EXPECT_EQ(bracketed_v4->local_endpoint().rfind("127.0.0.1:", 0), 0u);
  const std::pair<const char*, const char*> refused[] = {
      {"localhost", "invalid socket address"},
      {"[]:0", "invalid socket address"},
      {"[::1]", "invalid port value"},
      {"127.0.0.1:65536", "invalid port value"},
  };
  for (const auto& [text, message] : refused) {
    auto bound = io.run(agent_core::http::Listener::bind(io.executor(), text, io.pool()));
    ASSERT_FALSE(bound.ok()) << text;
    EXPECT_EQ(bound.error().message(), message) << text;
  }
}

TEST(BodyBudget, LeasesShareTheTotalAndGiveItBack) {
  auto budget = std::make_shared<agent_core::http::BodyBudget>(100);
  agent_core::http::BodyBudget::Lease a(budget);
  {
    agent_core::http::BodyBudget::Lease b(budget);
    EXPECT_TRUE(a.hold(60));
    EXPECT_FALSE(b.hold(41));  // would pass the total: nothing taken
    EXPECT_EQ(budget->in_use(), 60u);
    EXPECT_TRUE(b.hold(30));
    EXPECT_TRUE(b.hold(40));  // a growing body takes only its growth
    EXPECT_TRUE(b.hold(10));  // never lowers
    EXPECT_EQ(b.held(), 40u);
    EXPECT_EQ(budget->in_use(), 100u);
    EXPECT_FALSE(a.hold(61));
    EXPECT_EQ(a.held(), 60u);
  }
  EXPECT_EQ(budget->in_use(), 60u);  // the ended lease gave back its share
  a.release();
  a.release();
  EXPECT_EQ(budget->in_use(), 0u);
  EXPECT_TRUE(a.hold(100));
}

TEST(Server, RoutesWithoutABodyAnswerWithoutWaitingForIt) {
  ServerFixture server(server_router());
  struct Case {
    std::string what, request;
    unsigned status;
    bool kept;  // the connection carries a next request
  };
  const std::string big = "Content-Length: 2097152\r\n\r\n";
  const std::vector<Case> cases = {
      // Only the header and a few bytes of a large declared body: answered, then closed.
      {"large body on GET", "GET /text HTTP/1.1\r\nHost: x\r\n" + big + "abc", 200, false},
      {"large body on 404", "POST /nothing HTTP/1.1\r\nHost: x\r\n" + big + "abc", 404, false},
      {"large body on 405", "PUT /text HTTP/1.1\r\nHost: x\r\n" + big, 405, false},
      {"9 KiB body in hand",
       "GET /text HTTP/1.1\r\nHost: x\r\nContent-Length: 9216\r\n\r\n" + std::string(9216, 'b'),
       200, false},
      // A chunked body is read and dropped only while it stays within 8 KiB.
      {"chunk over 8 KiB",
       "GET /text HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2001\r\nab", 200, false},
      {"chunks over 8 KiB together",
       "GET /text HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" +
           std::string(4096, 'b') + "\r\n1001\r\nab",
       200, false},
      // A small body is read and dropped; the connection goes on.
      {"small body", "GET /text HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde", 200, true},
      {"8 KiB body",
       "GET /text HTTP/1.1\r\nHost: x\r\nContent-Length: 8192\r\n\r\n" + std::string(8192, 'b'),
       200, true},
      {"whole chunked body in hand",
       "GET /text HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
       200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = korven_test::Connection::open(server.port());
    conn.send(c.request);
    auto reply = conn.read_reply(false, 3s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, static_cast<int>(c.status));
    if (c.status == 200) {
      EXPECT_EQ(reply->body, "hello");
    }
    if (!c.kept) {
      EXPECT_EQ(reply->header("connection"), "close");
      EXPECT_TRUE(conn.closed_within(2s));
      continue;
    }
    EXPECT_FALSE(reply->header("connection").has_value());
    conn.send("GET /text HTTP/1.1\r\nHost: x\r\n\r\n");
    auto next = conn.read_reply(false, 3s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "hello");
  }
  // A small body that is still on its way, declared or chunked, is waited for, then the
  // connection goes on.
  const std::vector<std::array<std::string, 2>> late = {
      {"GET /text HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabc", "def"},
      {"GET /text HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nabcde\r\n0\r\n\r\n"},
  };
  for (const auto& [head, rest] : late) {
    SCOPED_TRACE(head);
    auto slow = korven_test::Connection::open(server.port());
    slow.send(head);
    EXPECT_TRUE(slow.silent_for(100ms));
    slow.send(rest + "GET /text HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int i = 0; i < 2; ++i) {
      auto r = slow.read_reply(false, 3s);
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(r->body, "hello");
      EXPECT_FALSE(r->header("connection").has_value());
    }
  }
}

// The server's routes under "/g", behind a guard that lets through only requests with X-Pass.
Router guarded_router() {
  Router guarded = server_router();
  guarded.guard([](const Request& r) -> std::optional<Response> {
    if (r.headers.contains("x-pass")) return std::nullopt;
    return Response::empty(401);
  });
  Router router;
  router.mount("/g", std::move(guarded));
  return router;
}

TEST(Server, AGuardRefusesBeforeTheBodyIsRead) {
  ServerFixture server(guarded_router());

  // Not even a small body is read to be dropped: the connection closes after the 401, so a
  // request sent after that body never runs.
  const std::string next = "GET /g/text HTTP/1.1\r\nHost: x\r\nX-Pass: 1\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"large body", "POST /g/size HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n"},
      {"small body", "POST /g/size HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde" + next},
      {"small chunked body",
       "POST /g/size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nabcde\r\n0\r\n\r\n" +
           next},
      {"small body on a GET route",
       "GET /g/text HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde" + next},
  };
  for (const auto& [what, request] : refusals) {
    SCOPED_TRACE(what);
    auto refused = korven_test::Connection::open(server.port());
    refused.send(request);
    auto reply = refused.read_reply(false, 3s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(refused.closed_within(5s));
  }
  // Without a body the refused connection goes on.
  auto bodiless = korven_test::Connection::open(server.port());
  bodiless.send("GET /g/text HTTP/1.1\r\nHost: x\r\n\r\n" + next);
  auto first = bodiless.read_reply(false, 3s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 401);
  auto second = bodiless.read_reply(false, 3s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "hello");

  auto passed = korven_test::request(server.port(), "POST", "/g/size", "X-Pass: 1\r\n",
                                     std::string(100000, 'x'));
  EXPECT_EQ(passed.status, 200);
  EXPECT_EQ(passed.body, "100000");
}

TEST(Server, BodiesBeingReadShareOneBudget) {
  agent_core::http::ServerOptions options;
  options.body_budget = 64 * 1024;
  ServerFixture server(server_router(), options);
  auto post = [](std::size_t length) {
    return "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  // One body of 40,000 bytes is held half sent; the budget has 25,536 bytes left.
  std::optional<korven_test::Connection> held;
  // Until the held header has been read, a second body still fits; then it gets 503. When the
  // second one is read first, the held one is the one refused, and is sent again.
  std::optional<korven_test::HttpReply> over;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!held || !held->silent_for(10ms)) {
      held.emplace(korven_test::Connection::open(server.port()));
      held->send(post(40000) + std::string(10, 'x'));
      std::this_thread::sleep_for(20ms);
    }
    auto c = korven_test::Connection::open(server.port());
    c.send(post(30000) + std::string(30000, 'y'));
    over = c.read_reply(false, 3s);
    ASSERT_TRUE(over);
    if (over->status == 503) {
      EXPECT_EQ(over->header("connection"), "close");
      EXPECT_TRUE(over->body.empty());
      EXPECT_TRUE(c.closed_within(2s));
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(over->status, 503);
  // A chunked body is counted as it grows: this one passes the rest of the budget.
  auto chunked = korven_test::Connection::open(server.port());
  chunked.send("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2710\r\n" +
               std::string(10000, 'z') + "\r\n");
  chunked.send("4e20\r\n" + std::string(20000, 'z') + "\r\n0\r\n\r\n");
  auto grown = chunked.read_reply(false, 3s);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->status, 503);
  // Bodies within the rest are read whole.
  auto fits = korven_test::Connection::open(server.port());
  fits.send(
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"
      "2\r\nde\r\n0\r\n\r\n");
  auto fitted = fits.read_reply(false, 3s);
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->body, "5");
  auto small = korven_test::request(server.port(), "POST", "/size", "", std::string(20000, 's'));
  EXPECT_EQ(small.body, "20000");
  // The held body completes, and its share comes back.
  held->send(std::string(39990, 'x'));
  auto done = held->read_reply(false, 3s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "40000");
  auto whole = korven_test::request(server.port(), "POST", "/size", "", std::string(60000, 'w'));
  EXPECT_EQ(whole.body, "60000");
}

// A body refused while it is read holds most of the budget; its client goes on sending, so its
// refusal drains for up to a second. Its share is back before that drain: a body that fits only
// beside nothing else is read meanwhile.
TEST(Server, ARefusedBodyGivesItsShareBackBeforeItsDrain) {
  agent_core::http::ServerOptions options;
  options.body_budget = 64 * 1024;
  ServerFixture server(server_router(), options);
  auto beside = [&server] {
    return korven_test::request(server.port(), "POST", "/size", "", std::string(20000, 'a'));
  };
  const std::string held =
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "c350\r\n" +
      std::string(50000, 'h') + "\r\n";
  struct Case {
    std::string what, rest;
    int status;
  };
  const std::vector<Case> cases = {
      {"grown past the budget", "7530\r\n" + std::string(30000, 'g') + "\r\n", 503},
      {"a bad chunk line", "zz\r\n", 400},
      {"a chunk over the limit", "300000\r\n", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Once its 50,000 bytes are read they hold their share, and no 20,000 more fit beside them.
    // A body read beside it first is what is refused instead, and it is sent again.
    std::optional<korven_test::Connection> refused;
    bool full = false;
    for (int attempt = 0; attempt < 1000 && !full; ++attempt) {
      if (!refused || !refused->silent_for(10ms)) {
        refused.emplace(korven_test::Connection::open(server.port()));
        refused->send(held);
      }
      full = beside().status == 503;
    }
    ASSERT_TRUE(full);
    refused->send(c.rest);
    auto reply = refused->read_reply(false, 60s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    std::atomic<bool> done = false;
    std::thread sender([&] {
      try {
        while (!done) {
          refused->send(std::string(1024, 's'));
          std::this_thread::sleep_for(20ms);
        }
      } catch (const std::runtime_error&) {
        // the drain ended
      }
    });
    auto after = beside();
    done = true;
    sender.join();
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, "20000");
  }
}

TEST(Server, AHeaderOfTooManyFieldsIsRefusedAndOneWaitingForItsBodyHoldsAboutItsSize) {
  ServerFixture server(server_router());
  // Host and 99 more fields pass; one more is refused with 431, and the connection closes.
  for (int extra : {99, 100, 7000}) {
    SCOPED_TRACE(extra);
    std::string request = "GET /text HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < extra; ++i) request += "a" + std::to_string(i) + ":b\r\n";
    auto c = korven_test::Connection::open(server.port());
    c.send(request + "\r\n");
    auto reply = c.read_reply(false, 3s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, extra < 100 ? 200 : 431);
    if (extra >= 100) {
      EXPECT_EQ(reply->header("connection"), "close");
      // What the client still sends after the refusal is taken and dropped before the close,
      // which therefore does not reset the connection: a reset can cut the reply on its way.
      c.send(std::string(4096, 'c'));
      EXPECT_FALSE(c.reset_within(2s));
    }
  }
  // Refused as soon as the 101st field line has come, without waiting for the rest, also when
  // it comes in pieces, which the parser takes field by field as they arrive.
  std::string start = "GET /text HTTP/1.1\r\n";
  for (int i = 0; i < 101; ++i) start += "a" + std::to_string(i) + ":b\r\n";
  for (std::size_t piece : {start.size(), std::size_t{400}, std::size_t{37}}) {
    SCOPED_TRACE(piece);
    auto early = korven_test::Connection::open(server.port());
    for (std::size_t at = 0; at < start.size(); at += piece) {
      early.send(std::string_view(start).substr(at, piece));
      std::this_thread::sleep_for(2ms);
    }
    auto refused = early.read_reply(false, 3s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 431);
  }

  // Connections that wait for a body they never send hold about what they sent: neither the
  // parser's copy of the fields nor the buffer the header grew. Each gives that buffer back once
  // its header is read, which tells when all of them have come that far, however busy the
  // machine is; a server of its own, so that no earlier connection's end is counted.
  std::atomic<std::size_t> buffers_given_back{0};
  agent_core::http::ServerOptions counting;
  counting.when_memory_freed = [&buffers_given_back] { ++buffers_given_back; };
  ServerFixture quiet(server_router(), counting);
  const std::string request = many_field_header("GET /text", 98) + "Content-Length: 8000\r\n\r\n";
  constexpr std::size_t kWaiting = 16;
  std::vector<korven_test::Connection> waiting;
  const std::size_t before = heap_in_use();
  for (std::size_t i = 0; i < kWaiting; ++i) {
    waiting.push_back(korven_test::Connection::open(quiet.port()));
    waiting.back().send(request);
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (buffers_given_back < kWaiting && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(buffers_given_back, kWaiting);
  // From there each only begins its wait for the body, with a small buffer for it.
  for (auto& c : waiting) EXPECT_TRUE(c.silent_for(50ms));
  const std::size_t held = heap_in_use() - std::min(before, heap_in_use());
  EXPECT_LT(held, kWaiting * request.size() * 3 / 2) << held / kWaiting << " bytes per connection";
}

// A client whose body is refused or left unread may go on sending it for a while and read only
// then, as an upload does: what it sends meanwhile is taken and dropped, so none of its sends
// fails and it reads the reply, then a clean close.
TEST(Server, AClientStillSendingABodyNotReadGetsItsReplyAndAKeptConnectionUntilItStops) {
  agent_core::http::ServerOptions options;
  options.body_budget = 64 * 1024;
  ServerFixture server(guarded_router(), options);
  std::string fields;
  for (int i = 0; i < 101; ++i) fields += "a" + std::to_string(i) + ":b\r\n";
  const std::string post = "POST /g/size HTTP/1.1\r\nHost: x\r\nX-Pass: 1\r\n";
  const std::string length = "Content-Length: 100000\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct Case {
    std::string what, head;
    int status;
    std::string body_start = "";  // what comes first after the header
  };
  const std::vector<Case> cases = {
      {"too many fields", "POST /g/size HTTP/1.1\r\n" + length + fields, 431},
      {"two Hosts", post + "Host: y\r\n" + length, 400},
      {"a length beside chunked", post + length + chunked, 400},
      {"expectation", post + length + "Expect: more\r\n", 417},
      {"a length over the budget", post + length, 503},
      // Refused while the body is read.
      {"a bad chunk line", post + chunked, 400, "zz\r\n"},
      {"a chunk over the limit", post + chunked, 413, "300000\r\n"},
      // Answered with the body left unread.
      {"a guard's refusal", "POST /g/size HTTP/1.1\r\nHost: x\r\n" + length, 401},
      {"a large body on 404", "POST /g/nothing HTTP/1.1\r\nHost: x\r\nX-Pass: 1\r\n" + length, 404},
      {"a large body on a route without one",
       "GET /g/text HTTP/1.1\r\nHost: x\r\nX-Pass: 1\r\n" + length, 200},
      {"a route without one told to wait",
       "GET /g/text HTTP/1.1\r\nHost: x\r\nX-Pass: 1\r\nExpect: 100-continue\r\n"
       "Content-Length: 5000\r\n",
       200},
  };
  const std::string piece(4096, 'p');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = korven_test::Connection::open(server.port());
    conn.send(c.head + "\r\n" + c.body_start + piece);
    auto reply = conn.read_reply(false, 60s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    // About a tenth of a second more of the body, well within what the server takes and drops.
    for (int i = 0; i < 10; ++i) {
      EXPECT_NO_THROW(conn.send(piece)) << i;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(conn.reset_within(60s));
  }
}

// The drain has a time bound: a client that goes on sending a byte now and then, never pausing
// long enough to end it, still has its connection closed. The drain shuts the sending side at
// once, so the close shows only as the client's sends failing.
TEST(Server, ADrainEndsWithinItsBoundWhileTheClientStillSends) {
  ServerFixture server(server_router());
  auto conn = korven_test::Connection::open(server.port());
  conn.send("POST /size HTTP/1.1\r\nHost: x\r\nHost: y\r\nContent-Length: 100000\r\n\r\n");
  auto reply = conn.read_reply(false, 60s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  bool closed = false;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !closed && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    try {
      conn.send("x");
    } catch (const std::runtime_error&) {
      closed = true;
    }
  }
  EXPECT_TRUE(closed);
}

// A refusal being drained waits on its client: at the bound it makes room like any connection
// waiting for its client, so a client behind a row of refusals whose clients keep sending is
// answered at once, not after each refusal's drain in turn (a second each).
TEST(Server, RefusalsBeingDrainedMakeRoomAtTheBound) {
  agent_core::http::ServerOptions options;
  options.max_connections = 1;
  ServerFixture server(server_router(), options);
  constexpr int kRefused = 8;
  std::vector<korven_test::Connection> refused;
  for (int i = 0; i < kRefused; ++i) {
    refused.push_back(korven_test::Connection::open(server.port()));
    refused.back().send("GET /text HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n");
  }
  std::atomic<bool> done = false;
  std::thread sender([&] {
    while (!done) {
      for (auto& c : refused) {
        try {
          c.send("x");
        } catch (const std::runtime_error&) {
          // closed to make room
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto next = korven_test::Connection::open(server.port());
  next.send("GET /text HTTP/1.1\r\nHost: x\r\n\r\n");
  auto reply = next.read_reply(false, 60s);
  const auto waited = std::chrono::steady_clock::now() - start;
  done = true;
  sender.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "hello");
  EXPECT_LT(waited, kRefused * 1s / 2);
}

TEST(Server, TransferCodingsOtherThanChunkedAndBadHostsGetOne400AndAClose) {
  ServerFixture server(server_router());
  const std::string next = "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string what, head;
  };
  const std::vector<Case> refused = {
      {"identity", "GET /text HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n"},
      {"gzip", "GET /text HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"chunked, gzip",
       "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"},
      {"chunked with a length",
       "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked"
       "\r\n\r\n"},
      {"a length before a coding",
       "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n"
       "\r\n"},
      {"no Host", "GET /text HTTP/1.1\r\n\r\n"},
      {"two Hosts", "GET /text HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto conn = korven_test::Connection::open(server.port());
    // What follows the head never runs as a request of its own.
    conn.send(c.head + next);
    auto reply = conn.read_reply(false, 3s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(conn.closed_within(2s));
  }
  // Chunked as the last coding frames the body; HTTP/1.0 needs no Host.
  auto chunked = korven_test::Connection::open(server.port());
  chunked.send(
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n" +
      next);
  auto framed = chunked.read_reply(false, 3s);
  ASSERT_TRUE(framed);
  EXPECT_EQ(framed->body, "3");
  auto after = chunked.read_reply(false, 3s);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 404);
  auto old = korven_test::Connection::open(server.port());
  old.send("GET /text HTTP/1.0\r\n\r\n");
  auto old_reply = old.read_reply(false, 3s);
  ASSERT_TRUE(old_reply);
  EXPECT_EQ(old_reply->status, 200);
}

TEST(Server, ExpectContinueIsAnsweredBeforeTheBodyOrWithTheFinalStatus) {
  agent_core::http::ServerOptions options;
  options.body_budget = 64 * 1024;
  ServerFixture server(guarded_router(), options);
  auto post = [](const std::string& path, std::size_t length, const std::string& more = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" + more +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };

  // Every check passes: 100 before the body, then the reply, and the connection goes on.
  auto passes = korven_test::Connection::open(server.port());
  const std::vector<std::array<std::string, 3>> passing = {
      {post("/g/size", 5, "X-Pass: 1\r\n"), "abcde", "5"},
      {"POST /g/size HTTP/1.1\r\nHost: x\r\nX-Pass: 1\r\nExpect: 100-Continue\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       "2\r\nab\r\n0\r\n\r\n", "2"},
  };
  for (const auto& [head, body, size] : passing) {
    passes.send(head);
    auto interim = passes.read_head(2s);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    passes.send(body);
    auto done = passes.read_reply(false, 3s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, size);
  }

  // A check fails: the final status at once, no 100, and the connection closes, the body unread.
  struct Case {
    std::string what, head;
    int status;
  };
  const std::vector<Case> refused = {
      {"bearer", post("/g/size", 5), 401},
      {"route", post("/g/nothing", 5, "X-Pass: 1\r\n"), 404},
      {"method", post("/g/text", 5, "X-Pass: 1\r\n"), 405},
      {"size", post("/g/size", agent_core::http::kBodyLimit + 1, "X-Pass: 1\r\n"), 413},
      {"budget", post("/g/size", 65 * 1024, "X-Pass: 1\r\n"), 503},
      {"other expectation",
       "POST /g/size HTTP/1.1\r\nHost: x\r\nX-Pass: 1\r\nExpect: 200-ok\r\n"
       "Content-Length: 5\r\n\r\n",
       417},
      {"a route without a body",
       "GET /g/text HTTP/1.1\r\nHost: x\r\nX-Pass: 1\r\nExpect: 100-continue\r\n"
       "Content-Length: 5\r\n\r\n",
       200},
      {"a route without a body, the body come with its head",
       "GET /g/text HTTP/1.1\r\nHost: x\r\nX-Pass: 1\r\nExpect: 100-continue\r\n"
       "Content-Length: 5\r\n\r\nabcde",
       200},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto conn = korven_test::Connection::open(server.port());
    conn.send(c.head);
    auto reply = conn.read_reply(false, 2s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(conn.closed_within(2s));
  }
}

}  // namespace
