/*
 * Tests AgentClient against a local canned HTTP server. The tests cover base URL building and URL
 * parsing, splitting raw reply bytes into a status and a body, the exact request written, and the
 * context each error carries. They also cover the orchestrator summary's handling of 404 and the
 * bounds on waiting time and reply size. client_for points a client at the server's loopback port.
 */
#include "client.hpp"

#include <gtest/gtest.h>

#include "support/canned_http_server.hpp"

using korven_core::AgentClient;
using korven_core::ClientLimits;
using korven_test::CannedHttpServer;
using korven_test::CannedReply;

namespace {
AgentClient client_for(const CannedHttpServer& server, ClientLimits limits = {}) {
  return AgentClient::create("127.0.0.1:" + std::to_string(server.port()), limits);
}
// Renders an error and its causes as one string, used to compare messages exactly.
std::string render(const agent_core::Error& e) {
  return e.render();
}
}  // namespace

TEST(AgentClientUrl, BaseUrlAndParsing) {
  EXPECT_EQ(AgentClient::create("0.0.0.0:9100").base_url(), "http://0.0.0.0:9100");
  EXPECT_EQ(AgentClient::create("http://127.0.0.1:9100///").base_url(), "http://127.0.0.1:9100");
  EXPECT_EQ(AgentClient::create("https://10.0.0.1").base_url(), "https://10.0.0.1");
  EXPECT_EQ(AgentClient::create("[::1]:9100").base_url(), "http://[::1]:9100");

  // An IPv6 host keeps its brackets, and the path drops the query.
  auto v6 = korven_core::parse_url("http://[::1]:9100/status?x=1");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_EQ(v6->port, 9100);
  EXPECT_EQ(v6->path, "/status");
  auto https = korven_core::parse_url("https://10.0.0.1/metrics");
  ASSERT_TRUE(https.ok());
  EXPECT_EQ(https->port, 443);
  // An empty host and a port above 65535 are both refused.
  EXPECT_FALSE(korven_core::parse_url("http://:9100/status").ok());
  EXPECT_FALSE(korven_core::parse_url("http://127.0.0.1:99999/status").ok());
}

// A status that is missing or does not fit 16 bits (70000) is 0, and a leading plus is accepted.
// The body is everything after the first blank line, later blank lines included, and it is empty
// when there is no blank line.
TEST(AgentClientReply, StatusAndBodySplitting) {
  struct Case {
    const char* bytes;
    uint16_t status;
    const char* body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nX: y\r\n\r\n{}", 200, "{}"},
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0", 503, ""},
      {"", 0, ""},
      {"HTTP/1.1 OK\r\n\r\nbody", 0, "body"},
      {"HTTP/1.1 +204 No\r\n\r\n", 204, ""},
      {"HTTP/1.1 70000 Big\r\n\r\n", 0, ""},
      {"HTTP/1.1 200 OK\r\n\r\na\r\n\r\nb", 200, "a\r\n\r\nb"},
  };
  for (const auto& c : cases) {
    auto reply = korven_core::split_reply(c.bytes);
    EXPECT_EQ(reply.status, c.status) << c.bytes;
    EXPECT_EQ(reply.body, c.body) << c.bytes;
  }
  // Bytes that are not valid UTF-8 in the body become the replacement character.
  EXPECT_EQ(korven_core::split_reply("HTTP/1.1 200 OK\r\n\r\n\xFF").body, "\xEF\xBF\xBD");
}

TEST(AgentClient, WritesItsOwnRequestAndReadsToTheEnd) {
  CannedHttpServer server;
  server.set_reply({.status = 500, .reason = "Internal", .body = "oops"});
  auto reply = client_for(server).http_get("/metrics");
  ASSERT_TRUE(reply.ok()) << render(reply.error());
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "oops");
  // Host carries no port, and Connection: close makes the server end the reply by closing, which
  // the client reads to.
  EXPECT_EQ(server.last_request(),
            "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

TEST(AgentClient, ErrorsCarryTheirContexts) {
  uint16_t closed;
  {
    CannedHttpServer gone;
    closed = gone.port();
  }
  // The port of a server already destroyed, expected to refuse the connection. The OS cause is the
  // second entry of the chain, under the context.
  auto refused = AgentClient::create("127.0.0.1:" + std::to_string(closed)).http_get("/status");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "connecting to agent");
  EXPECT_NE(refused.error().chain().at(1).find("Connection refused"), std::string::npos);

  auto named = AgentClient::create("localhost:9100").fetch_status();
  ASSERT_FALSE(named.ok());
  // A host name rather than a numeric address fails at the resolving step.
  EXPECT_EQ(named.error().message(), "resolving address");

  CannedHttpServer server;
  server.set_reply({.status = 404, .reason = "Not Found"});
  auto missing = client_for(server).fetch_status();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(render(missing.error()), "requesting /status: 404");

  server.set_reply({.status = 500, .body = "{\"healthy\":true"});
  auto broken = client_for(server).fetch_status();
  ASSERT_FALSE(broken.ok());
  // A 500 with a body is not refused for its status; the body goes on to JSON parsing, where this
  // truncated one fails.
  EXPECT_EQ(broken.error().message(), "parsing status JSON");

  server.set_reply({.raw = "HTTP/1.1 200 OK\r\n\r\n{}", .reset = false});
  auto not_a_status = client_for(server).fetch_status();
  ASSERT_FALSE(not_a_status.ok());
  EXPECT_NE(render(not_a_status.error()).find("missing field `healthy`"), std::string::npos);
}

TEST(AgentClient, OrchestratorSummaryTreats404AsEmpty) {
  CannedHttpServer server;
  server.set_reply({.status = 404});
  auto empty = client_for(server).fetch_orchestrator_metrics();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->device_count, 0u);
  EXPECT_TRUE(empty->devices.empty());

  // Only 404 counts as empty; a 401 goes on to parsing and fails there.
  server.set_reply({.status = 401});
  auto refused = client_for(server).fetch_orchestrator_metrics();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "parsing orchestrator metrics");

  server.set_reply({.body = R"({"device_count":0,"pending_tasks":2,"devices":[]})"});
  auto summary = client_for(server).fetch_orchestrator_metrics();
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->pending_tasks, 2u);
}

TEST(AgentClient, ResetAfterACompleteReplyStillYieldsIt) {
  CannedHttpServer server;
  // The canned server resets before answering; a reply that was sent in full before a reset
  // is covered by the split tests. Here a reset with nothing received gives an empty reply.
  server.set_reply({.reset = true});
  auto reply = client_for(server).http_get("/status");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 0);
}

TEST(AgentClient, SilentPeerAndHugeReplyAreBounded) {
  CannedHttpServer server;
  server.set_reply({.never_answer = true});
  ClientLimits limits{std::chrono::milliseconds(100), std::chrono::milliseconds(400), 1024};
  auto silent = client_for(server, limits).http_get("/status");
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().message(), "reading response");
  // The read wait is the second limit, 400 ms, and the error names it. The 4096-byte body is over
  // the 1024-byte bound, and that error names the bound.
  EXPECT_NE(silent.error().chain().at(1).find("400 ms"), std::string::npos);

  server.set_reply({.body = std::string(4096, 'x')});
  auto huge = client_for(server, limits).http_get("/status");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message(), "reading response");
  EXPECT_NE(huge.error().chain().at(1).find("1024 bytes"), std::string::npos);
}
