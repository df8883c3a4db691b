/*
 * Tests the collector that reads a model server's metrics page, sums its token counters and turns
 * successive totals into a rate, along with the line parser and the HTTP client it uses. A Fixture
 * gives each test its own manual clock, registry, status state and canned HTTP server. The
 * collector is built either on the server's URL or on a supplied fetch function. collect runs one
 * collection to completion so the registry, status snapshot and captured log can be checked
 * afterwards. Rates depend only on the milliseconds a test advances on the manual clock, never on
 * wall time.
 */
#include "collectors/app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/logging.hpp"
#include "curl/http_client.hpp"
#include "metrics/registry.hpp"
#include "status/state.hpp"
#include "support/canned_http_server.hpp"
#include "support/resident_memory.hpp"
#include "support/run_awaitable.hpp"
#include "support/test_logging.hpp"

using agent_core::collectors::AppCollector;
using agent_core::collectors::sum_token_lines;
using agent_core::metrics::MetricsRegistry;
using agent_core::status::StatusState;
using korven_test::CannedHttpServer;
using korven_test::CannedReply;

namespace {

// Scans each gathered family for the one named and returns the first sample whose label list
// equals labels exactly, order included. An empty list matches only an unlabelled sample. A
// missing family or label set gives nullopt, which tests use to show a series was never written.
std::optional<double> sample(const MetricsRegistry& registry, const std::string& family,
                             const std::vector<std::pair<std::string, std::string>>& labels = {}) {
  for (const auto& f : registry.gather()) {
    if (f.name != family) continue;
    for (const auto& s : f.samples)
      if (s.labels == labels) return s.value;
  }
  return std::nullopt;
}

// Builds a page whose two token counters carry the given totals, one with a label value holding
// spaces. An unrelated counter of 999 must never enter the sum, so (100, 50) is expected to total
// 150.
std::string vllm_page(int generated, int prompt) {
  return "# HELP vllm:generation_tokens_total Generated tokens\n"
         "# TYPE vllm:generation_tokens_total counter\n"
         "vllm:generation_tokens_total{model_name=\"a model with spaces\"} " +
         std::to_string(generated) +
         "\n"
         "vllm:prompt_tokens_total{model_name=\"m\"} " +
         std::to_string(prompt) + "\nvllm:other_total 999\n";
}

// Built fresh in every test, so registry contents, clock time and the server's reply never carry
// over from one test to the next.
struct Fixture {
  std::shared_ptr<agent_core::ManualClock> clock = std::make_shared<agent_core::ManualClock>();
  MetricsRegistry registry = MetricsRegistry::create().value();
  StatusState status = StatusState::create(std::make_shared<std::atomic<bool>>(true));
  CannedHttpServer server;

  AppCollector make(std::string url, std::string label = "local",
                    std::chrono::milliseconds timeout = AppCollector::kRequestTimeout) {
    agent_core::collectors::CollectorEnv env;
    env.clock = clock;
    return AppCollector(status, std::move(url), std::move(label), env, timeout);
  }
  // Puts the given function in place of the HTTP fetch, so a test can hold a fetch open as long as
  // it likes. The fixed URL is the one the log lines checked later name.
  AppCollector make_fetching(AppCollector::PageFetch fetch, std::chrono::milliseconds timeout) {
    agent_core::collectors::CollectorEnv env;
    env.clock = clock;
    return AppCollector(status, "http://app.example/metrics", "local", env, timeout,
                        std::move(fetch));
  }
  // Fails the test if the collection returns an error. The outage tests below still pass this
  // check, so a failed fetch alone does not make the collection fail.
  void collect(AppCollector& collector) {
    auto result = korven_test::run_awaitable(collector.collect(registry));
    ASSERT_TRUE(result.ok());
  }
};

}  // namespace

// Each case gives a page, the expected sum and whether any counter line was found. The last word
// of a matching line is added, so in the third case the trailing number after the value is the
// total. Comment lines, unparsable values and pages with no matching name give found false and 0.
// In the fourth case 2.5e1 is 25 and the suffixed line adds 1, giving 26.
TEST(TokenLines, SumsLastWordsOfKnownCountersOnly) {
  struct Case {
    const char* page;
    double total;
    bool found;
  } cases[] = {
      {"vllm:generation_tokens_total 100\nvllm:prompt_tokens_total 50\n", 150, true},
      {"# TYPE vllm:generation_tokens_total counter\n", 0, false},
      {"tgi_generated_tokens{a=\"x y\"} 7 1700000000000\r\n", 1700000000000, true},
      {"model_tokens_total 2.5e1\nmodel_tokens_total_extra 1\n", 26, true},
      {"vllm:generation_tokens_total oops\n", 0, false},
      {"<html>not found</html>", 0, false},
      {"other_metric 5\n\n", 0, false},
  };
  for (const auto& c : cases) {
    auto sum = sum_token_lines(c.page);
    EXPECT_EQ(sum.found, c.found) << c.page;
    EXPECT_DOUBLE_EQ(sum.total, c.total) << c.page;
  }
  // A value that parses as NaN is not skipped, so it turns the whole total into NaN.
  EXPECT_TRUE(std::isnan(sum_token_lines("vllm:prompt_tokens_total NaN\n").total));
}

TEST(AppCollector, RateFromSuccessiveTotalsAndCounterReset) {
  Fixture fx;
  auto collector = fx.make(fx.server.url());
  fx.server.set_reply({.body = vllm_page(100, 50)});
  fx.collect(collector);
  EXPECT_EQ(sample(fx.registry, "korven_app_tokens_per_sec"), 0.0);  // first reading: no rate

  fx.clock->advance_ms(10'000);
  fx.server.set_reply({.body = vllm_page(400, 50)});
  fx.collect(collector);
  // Every matching sample counts: (400 + 50) - (100 + 50) over 10 s.
  EXPECT_EQ(sample(fx.registry, "korven_app_tokens_per_sec"), 30.0);
  EXPECT_EQ(fx.status.snapshot().app_tokens_per_sec, 30.0);

  // The server restarted: the total went down, so no rate is published this time.
  fx.clock->advance_ms(10'000);
  // The total falls from 450 to 10 and is read as a reset. The gauge keeps 30, and this reading
  // becomes the reference for the next one.
  fx.server.set_reply({.body = vllm_page(10, 0)});
  fx.collect(collector);
  EXPECT_EQ(sample(fx.registry, "korven_app_tokens_per_sec"), 30.0);

  fx.clock->advance_ms(5'000);
  // 60 against the reset reading's 10, over 5 s, gives 10 tokens per second.
  fx.server.set_reply({.body = vllm_page(60, 0)});
  fx.collect(collector);
  EXPECT_EQ(sample(fx.registry, "korven_app_tokens_per_sec"), 10.0);
}

TEST(AppCollector, TokensPerWattUsesNodePowerAndAgentLabel) {
  Fixture fx;
  fx.status.set_node_power_watts(200);
  auto collector = fx.make(fx.server.url(), "node-7");
  fx.server.set_reply({.body = "model_tokens_total 0\n"});
  fx.collect(collector);
  // A single reading gives no rate, so no per-watt series exists yet under this agent label.
  EXPECT_FALSE(sample(fx.registry, "korven_ai_tokens_per_watt", {{"agent", "node-7"}}));
  fx.clock->advance_ms(1'000);
  fx.server.set_reply({.body = "model_tokens_total 1000\n"});
  fx.collect(collector);
  // 1000 tokens in 1 s is 1000 per second, and divided by the 200 W node power that gives 5.
  EXPECT_EQ(sample(fx.registry, "korven_ai_tokens_per_watt", {{"agent", "node-7"}}), 5.0);
}

TEST(AppCollector, DecodesTheCharsetTheReplyNames) {
  Fixture fx;
  auto collector = fx.make(fx.server.url());
  std::string utf8 = "model_tokens_total 100\n";
  std::string utf16;
  // Pairs each ASCII byte with a zero byte, which is how the same text looks in UTF-16LE.
  for (char c : utf8) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  fx.server.set_reply({.content_type = "text/plain; charset=UTF-16LE", .body = utf16});
  EXPECT_EQ(collector.fetch_metrics(), std::string_view(utf8));
  // A charset the decoder does not know leaves the bytes exactly as they came.
  fx.server.set_reply({.content_type = "text/plain; charset=\"no-such-charset\"", .body = utf8});
  EXPECT_EQ(collector.fetch_metrics(), std::string_view(utf8));
  // The three bytes placed before the text are dropped from the returned page.
  fx.server.set_reply({.body = "\xEF\xBB\xBF" + utf8});
  EXPECT_EQ(collector.fetch_metrics(), std::string_view(utf8));
  // With no charset named, the byte that is not valid UTF-8 comes back as U+FFFD, which is three
  // bytes long.
  fx.server.set_reply({.content_type = "", .body = "a\xFFz"});
  EXPECT_EQ(collector.fetch_metrics(), "a\xEF\xBF\xBDz");
}

TEST(AppCollector, LargePagesAreGivenBackOnceRead) {
  // Read in turn by threads that all live on, as the pool's do: what each read took must not
  // stay with it. Left to the allocator, each thread's heap kept the page and its copies.
  constexpr std::size_t kMiB = 1024 * 1024;
  constexpr int kReaders = 3;
  const std::string line = "vllm:generation_tokens_total{model_name=\"m\"} 12345\n";
  // Whole lines are appended while the next one still fits, so the page stays at or just under 15
  // MiB and ends on a newline.
  std::string lines;
  while (lines.size() + line.size() <= 15 * kMiB) lines += line;
  struct Case {
    const char* name;
    std::string body;
    std::size_t text_size;  // 0: the read fails
  } cases[] = {
      {"a 15 MiB page", lines, lines.size()},
      // The text is a copy with U+FFFD in place of the bad byte.
      {"a 15 MiB page with a byte that is not UTF-8", lines + "\xFF", lines.size() + 3},
      {"a 40 MiB reply, cut at the cap", std::string(40 * kMiB, 'x'), 0},
  };
  Fixture fx;
  // The time-out only bounds a hang: a busy machine may take long to move the pages.
  auto collector = fx.make(fx.server.url(), "local", std::chrono::seconds(120));
  // Loaded before the first figure: the HTTP library and its own buffers.
  fx.server.set_reply({.body = "model_tokens_total 1\n"});
  ASSERT_TRUE(collector.fetch_metrics().has_value());
  for (auto& c : cases) {
    fx.server.set_reply({.body = std::move(c.body)});
    // Resident size is sampled around all three reads, so anything a reader thread kept afterwards
    // shows up as growth.
    const std::size_t before = korven_test::resident_bytes();
    korven_test::read_in_turn_on_live_threads(kReaders, [&] {
      auto page = collector.fetch_metrics();
      // A failed read counts as size 0, which is what the cap case expects.
      EXPECT_EQ(page ? page->size() : 0, c.text_size) << c.name;
    });
    const std::size_t after = korven_test::resident_bytes();
    // Three readers each keeping a 15 MiB page would add at least 45 MiB, so growth under 32 MiB
    // means the pages did not stay behind.
    EXPECT_LT(after, before + 32 * kMiB)
        << c.name << ": " << before / kMiB << " MiB before, " << after / kMiB << " MiB after";
  }
}

TEST(AppCollector, NotFoundPageWritesNothingAndDoesNotWarn) {
  Fixture fx;
  auto collector = fx.make(fx.server.url());
  fx.server.set_reply({.status = 404,
                       .reason = "Not Found",
                       .content_type = "text/html",
                       .body = "<html>404</html>"});
  testing::internal::CaptureStdout();
  korven_test::install_test_logger(agent_core::LogLevel::Debug);
  fx.collect(collector);
  std::string log = testing::internal::GetCapturedStdout();
  // A 404 with an HTML body is not treated as an outage: no unreachable warning is logged, and the
  // rate stays at 0.
  EXPECT_EQ(log.find("unreachable"), std::string::npos);
  EXPECT_EQ(sample(fx.registry, "korven_app_tokens_per_sec"), 0.0);
}

TEST(AppCollector, OutageWarnsOncePerOutageAndLogsEveryFailure) {
  korven_test::install_test_logger(agent_core::LogLevel::Debug);
  Fixture fx;
  uint16_t closed_port;
  {
    // The server is destroyed at the end of this block, which leaves a port nothing listens on.
    CannedHttpServer gone;
    closed_port = gone.port();
  }
  std::string dead = "http://127.0.0.1:" + std::to_string(closed_port) + "/metrics";
  auto collector = fx.make(dead);
  testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) fx.collect(collector);
  std::string log = testing::internal::GetCapturedStdout();
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
    return n;
  };
  // Three failed collections in one outage give one warning but three failure lines, one for each.
  EXPECT_EQ(count("App metrics endpoint unreachable at " + dead), 1u);
  EXPECT_EQ(count("Failed to fetch app metrics from " + dead + ": "), 3u);
}

TEST(AppCollector, RecoveryClearsTheWarningSoTheNextOutageWarnsAgain) {
  korven_test::install_test_logger(agent_core::LogLevel::Debug);
  Fixture fx;
  auto collector = fx.make(fx.server.url());
  // A reset reply drops the connection, so this fetch fails.
  fx.server.set_reply({.reset = true});
  testing::internal::CaptureStdout();
  fx.collect(collector);
  // A good reading in between ends the outage, so the reset that follows must warn a second time.
  fx.server.set_reply({.body = "model_tokens_total 1\n"});
  fx.collect(collector);
  fx.server.set_reply({.reset = true});
  fx.collect(collector);
  std::string log = testing::internal::GetCapturedStdout();
  size_t first = log.find("App metrics endpoint unreachable");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find("App metrics endpoint unreachable", first + 1), std::string::npos);
}

TEST(AppCollector, SlowReplyCountsAsFailureWithinTheTimeout) {
  Fixture fx;
  auto collector = fx.make(fx.server.url(), "local", std::chrono::milliseconds(300));
  // The reply would come so late that a bound far above the time-out still tells the two apart
  // on a busy machine.
  fx.server.set_reply({.body = "model_tokens_total 1\n", .delay = std::chrono::seconds(60)});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(collector.fetch_metrics().has_value());
  // The 30 s bound is far under the 60 s delay, so passing shows the 300 ms time-out ended the
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// A fetch can outlast its own time-out (the HTTP library waits for a name look-up that does not
// answer). It holds no collection: the endpoint counts as unreachable, no second fetch starts
// while it is out, and once it has returned the next fetch counts from the last good reading.
TEST(AppCollector, AFetchThatDoesNotReturnHoldsNoCollection) {
  korven_test::install_test_logger(agent_core::LogLevel::Debug);
  Fixture fx;
  struct Stand {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    int total = 100;
    int fetches = 0;
  };
  // The fetch function holds its own copy of the shared pointer, so the mutex and flags stay valid
  // while a fetch waits on another thread.
  auto stand = std::make_shared<Stand>();
  auto collector = fx.make_fetching(
      [stand](const std::string&) -> std::optional<agent_core::MappedString> {
        std::unique_lock lock(stand->mutex);
        ++stand->fetches;
        // Each call is counted before it waits, so the count includes fetches still out. While
        // held is true, the fetch blocks here.
        stand->changed.wait(lock, [&] { return !stand->held; });
        return agent_core::MappedString(vllm_page(stand->total, 0));
      },
      std::chrono::milliseconds(100));
  // Each collection in a thread of its own, so that one that waits for the fetch fails the test
  // instead of hanging it.
  auto collect_within = [&](std::chrono::seconds limit) {
    auto done = std::async(std::launch::async, [&] { fx.collect(collector); });
    // If the collection has not finished within the limit, the fetch is released so the stuck
    // collection can end, and the result is reported as one that waited.
    if (done.wait_for(limit) == std::future_status::ready) return true;
    {
      std::lock_guard lock(stand->mutex);
      stand->held = false;
    }
    stand->changed.notify_all();
    done.wait();
    return false;
  };
  // The first fetch is not held, so this reading gives the reference total of 100 at clock time 0.
  ASSERT_TRUE(collect_within(std::chrono::seconds(30)));

  {
    std::lock_guard lock(stand->mutex);
    // From here on every fetch blocks, and the page it eventually returns says 400.
    stand->held = true;
    stand->total = 400;
  }
  testing::internal::CaptureStdout();
  int answered = 0;
  for (int i = 0; i < 3; ++i) {
    // Each collection must still return within its limit even though the fetch it depends on never
    // answers.
    fx.clock->advance_ms(10'000);
    if (collect_within(std::chrono::seconds(30))) ++answered;
  }
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(answered, 3) << "collections that waited for the fetch: " << 3 - answered;
  // No reading after the first one succeeded, so no rate has been published and the gauge reads 0.
  EXPECT_EQ(sample(fx.registry, "korven_app_tokens_per_sec"), 0.0);
  EXPECT_NE(log.find("App metrics endpoint unreachable at http://app.example/metrics"),
            std::string::npos);
  EXPECT_NE(log.find("fetching http://app.example/metrics: no answer within 1100 ms"),
            std::string::npos);
  EXPECT_NE(log.find("an earlier fetch"), std::string::npos);
  {
    std::lock_guard lock(stand->mutex);
    EXPECT_EQ(stand->fetches, 2);  // the first, and the one still out
    stand->held = false;
  }
  stand->changed.notify_all();

  // Waits up to 30 s of real time for the released fetch to finish before the next reading.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       collector.unfinished_fetches() > 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(collector.unfinished_fetches(), 0u);
  fx.clock->advance_ms(10'000);
  // By now the clock stands 40 s after the last good reading.
  ASSERT_TRUE(collect_within(std::chrono::seconds(30)));
  // (400 - 100) tokens over the 40 s since the last good reading.
  EXPECT_EQ(sample(fx.registry, "korven_app_tokens_per_sec"), 7.5);
}

TEST(AppCollector, OnlyRequestFailuresLogTheFetchError) {
  // Each reply is sent as it is and the connection then held open, so the client runs out of
  // time at the point the bytes stop.
  struct Case {
    const char* name;
    std::string raw;
    agent_core::curl::HttpFailure kind;
  };
  const Case cases[] = {
      {"silent after the request", "", agent_core::curl::HttpFailure::Request},
      {"headers cut off", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n",
       agent_core::curl::HttpFailure::Request},
      {"interim reply only", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n",
       agent_core::curl::HttpFailure::Request},
      {"body cut off", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\nmodel_tokens_total 1",
       agent_core::curl::HttpFailure::BodyRead},
      {"headers whole, no body yet", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n",
       agent_core::curl::HttpFailure::BodyRead},
  };
  korven_test::install_test_logger(agent_core::LogLevel::Debug);
  for (const auto& c : cases) {
    // A fresh fixture for each case gives it its own server, clock, registry and warning state.
    Fixture fx;
    const std::string url = fx.server.url();
    if (c.raw.empty()) {
      fx.server.set_reply({.never_answer = true});
    } else {
      fx.server.set_reply({.raw = c.raw, .hold_after_send = true});
    }
    // A bare client is run first to confirm the case's failure kind, before the collector's
    // logging is checked against that kind.
    agent_core::curl::HttpGetClient client(std::chrono::milliseconds(300));
    auto outcome = client.get(url);
    ASSERT_TRUE(std::holds_alternative<agent_core::curl::HttpGetError>(outcome)) << c.name;
    EXPECT_EQ(std::get<agent_core::curl::HttpGetError>(outcome).kind, c.kind) << c.name;

    auto collector = fx.make(url, "local", std::chrono::milliseconds(300));
    testing::internal::CaptureStdout();
    // Two collections are run, so a warning printed more than once would be caught.
    fx.collect(collector);
    fx.collect(collector);
    std::string log = testing::internal::GetCapturedStdout();
    const bool logged = log.find("Failed to fetch app metrics from " + url) != std::string::npos;
    EXPECT_EQ(logged, c.kind == agent_core::curl::HttpFailure::Request) << c.name << "\n" << log;
    // Either way the endpoint counts as unreachable, warned once.
    const auto warning = log.find("App metrics endpoint unreachable at " + url);
    EXPECT_NE(warning, std::string::npos) << c.name;
    EXPECT_EQ(log.find("App metrics endpoint unreachable", warning + 1), std::string::npos)
        << c.name;
  }
}

TEST(HttpGetClient, RefusesOtherSchemesAndOversizedBodies) {
  // The body is capped at 64 bytes.
  agent_core::curl::HttpGetClient client(std::chrono::seconds(2), 64);
  // A scheme other than HTTP fails as a request failure, before any reply is read.
  auto file = client.get("file:///etc/hostname");
  ASSERT_TRUE(std::holds_alternative<agent_core::curl::HttpGetError>(file));
  EXPECT_EQ(std::get<agent_core::curl::HttpGetError>(file).kind,
            agent_core::curl::HttpFailure::Request);

  CannedHttpServer server;
  // One byte over the cap fails while the body is being read. The 64-byte body below is accepted,
  // so the cap includes its limit.
  server.set_reply({.body = std::string(65, 'x')});
  auto big = client.get(server.url());
  ASSERT_TRUE(std::holds_alternative<agent_core::curl::HttpGetError>(big));
  EXPECT_EQ(std::get<agent_core::curl::HttpGetError>(big).kind,
            agent_core::curl::HttpFailure::BodyRead);

  server.set_reply({.body = std::string(64, 'x')});
  auto fits = client.get(server.url());
  ASSERT_TRUE(std::holds_alternative<agent_core::curl::HttpReply>(fits));
  EXPECT_EQ(std::get<agent_core::curl::HttpReply>(fits).body.size(), 64u);
}
