// Agent construction, the collection tick, the HTTP routes over the agent's state, and the
// run step (bind errors, Ctrl-C with the store's flush, a zero period, the orchestrator seam).
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "agent.hpp"
#include "api/routes.hpp"
#include "collection_task.hpp"
#include "http/server.hpp"
#include "metrics/registry.hpp"
#include "orchestrator_start.hpp"
#include "support/agent_harness.hpp"
#include "support/http_client.hpp"
#include "support/stuck_file.hpp"
#include "support/test_logging.hpp"
#include "tsdb/store.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent_core::config::AgentConfig;

namespace {

const std::vector<std::string> kAllCollectors = {"cpu",     "numa", "memory", "disk",
                                                 "network", "gpu",  "power",  "app"};

std::optional<double> value_of(const agent_core::metrics::MetricsRegistry& m,
                               const std::string& family,
                               const std::vector<std::pair<std::string, std::string>>& labels) {
  for (const auto& f : m.gather()) {
    if (f.name != family) continue;
    for (const auto& s : f.samples)
      if (s.labels == labels) return s.value;
  }
  return std::nullopt;
}

std::vector<std::string> names(const agent_core::Agent& a) {
  std::vector<std::string> out;
  for (const auto& c : a.collectors()) out.emplace_back(c->name());
  return out;
}

TEST(AgentCreate, SwitchesOffGiveNoCollectorsAndEveryDisabledSeriesAtOne) {
  korven_test::AgentHarness h;
  agent_core::Agent& a = h.build();
  EXPECT_TRUE(a.collectors().empty());
  for (const auto& c : kAllCollectors)
    EXPECT_EQ(value_of(a.metrics(), "korven_agent_collector_disabled", {{"collector", c}}), 1.0)
        << c;
  const auto& m = a.metrics();
  EXPECT_EQ(m.agent_running.get(), 1.0);
  EXPECT_EQ(m.agent_start_time_seconds.get(), 1'700'000'000.0);
  EXPECT_EQ(value_of(m, "korven_agent_build_info", {{"commit", "unknown"}, {"version", "0.1.0"}}),
            1.0);
  for (const char* f :
       {"korven_ai_tokens_per_joule", "korven_ai_tokens_per_watt",
        "korven_ai_cost_per_million_tokens_usd", "korven_ai_carbon_grams_per_token"})
    EXPECT_EQ(value_of(m, f, {{"agent", "local"}}), 0.0) << f;
  EXPECT_TRUE(a.healthy()->load());
  EXPECT_EQ(a.tsdb(), nullptr);
}

TEST(AgentCreate, CpuSwitchBuildsCpuThenNumaAndTheNodeIdLabelsTheEfficiencyGauges) {
  korven_test::AgentHarness h([](AgentConfig& c) {
    c.enable_cpu = true;
    c.enable_memory = true;
    c.managed_node_id = "node-7";
  });
  agent_core::Agent& a = h.build();
  EXPECT_EQ(names(a), (std::vector<std::string>{"cpu", "numa", "memory"}));
  for (const char* c : {"cpu", "numa", "memory"})
    EXPECT_EQ(value_of(a.metrics(), "korven_agent_collector_disabled", {{"collector", c}}), 0.0)
        << c;
  EXPECT_EQ(value_of(a.metrics(), "korven_ai_tokens_per_watt", {{"agent", "node-7"}}), 0.0);
  EXPECT_FALSE(value_of(a.metrics(), "korven_ai_tokens_per_watt", {{"agent", "local"}}));

  korven_test::AgentHarness empty_id([](AgentConfig& c) { c.managed_node_id = ""; });
  EXPECT_EQ(value_of(empty_id.build().metrics(), "korven_ai_tokens_per_watt", {{"agent", ""}}),
            0.0);
}

TEST(AgentCreate, StoreIsBuiltWhenEnabledAndSkippedWhenItsPathCannotBeCreated) {
  korven_test::AgentHarness ok([](AgentConfig& c) { c.enable_local_tsdb = true; });
  EXPECT_NE(ok.build().tsdb(), nullptr);

  korven_test::AgentHarness blocked;
  std::ofstream(blocked.scratch_dir() + "/file") << "x";
  korven_test::AgentHarness bad([&](AgentConfig& c) {
    c.enable_local_tsdb = true;
    c.local_tsdb_path = blocked.scratch_dir() + "/file/tsdb";  // below a plain file
  });
  agent_core::Agent& a = bad.build();
  EXPECT_EQ(a.tsdb(), nullptr);
  EXPECT_EQ(a.metrics().agent_running.get(), 1.0);
}

// The orchestrator's routes without a token are mounted on a loopback listener only, and
// which listener that is follows the address bound, whatever name the configuration gave it:
// the harness's HTTP state takes the same rule as the run step's.
TEST(AgentListener, TheHarnessAndTheRunStepMountTheOrchestratorByTheAddressBound) {
  struct Case {
    const char* address;
    bool mounted;
  };
  const Case cases[] = {{"127.0.0.1:0", true}, {"localhost:0", true}, {"0.0.0.0:0", false}};
  auto withheld = [](const std::string& log) {
    return log.find("Orchestrator routes are disabled on non-loopback listener") !=
           std::string::npos;
  };
  korven_test::install_test_logger(agent_core::LogLevel::Warn);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    agent_core::config::OrchestratorConfig section;  // no token, not public
    section.enabled = true;
    auto configure = [&](AgentConfig& config) {
      config.listen_address = c.address;
      config.orchestrator = section;
    };

    korven_test::AgentHarness daemon(configure, {}, [](agent_core::AgentDeps& d) {
      d.start_orchestrator = korven_orchestrator::start_orchestrator;
    });
    testing::internal::CaptureStdout();
    daemon.run();  // the router is built before it listens
    const std::string daemon_log = testing::internal::GetCapturedStdout();
    ASSERT_NE(daemon.port(), 0) << daemon_log;
    std::raise(SIGINT);
    ASSERT_TRUE(daemon.wait().ok());
    EXPECT_EQ(withheld(daemon_log), !c.mounted) << daemon_log;

    korven_test::AgentHarness harness(configure);
    harness.serve();
    agent_core::api::HttpState state = harness.http_state();
    state.orchestrator = korven_orchestrator::start_orchestrator(section, harness.io().executor());
    testing::internal::CaptureStdout();
    const agent_core::http::Router router = agent_core::api::build_router(std::move(state));
    const std::string harness_log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(withheld(harness_log), !c.mounted) << harness_log;
    agent_core::http::Request request;
    request.method = "GET";
    request.path = "/orchestrator/metrics";
    EXPECT_EQ(harness.io().run(router.dispatch(std::move(request))).status,
              c.mounted ? 200u : 404u);
  }
}

// A collector whose outcome the test scripts; it moves the manual clock to show its duration.
class ScriptedCollector final : public agent_core::collectors::Collector {
 public:
  ScriptedCollector(std::string name, std::shared_ptr<agent_core::ManualClock> clock)
      : name_(std::move(name)), clock_(std::move(clock)) {}
  std::string_view name() const override { return name_; }
  asio::awaitable<agent_core::Result<void>> collect(
      agent_core::metrics::MetricsRegistry&) override {
    clock_->set_monotonic_ns(clock_->monotonic_ns() + 250'000'000);  // 0.25 s
    if (fail_next) {
      fail_next = false;
      co_return agent_core::Error("reading stat").context(name_ + " broke");
    }
    if (fail_with) co_return agent_core::Error(*fail_with);
    co_return agent_core::Ok();
  }
  bool fail_next = false;
  std::optional<std::string> fail_with;  // fails every collection with this text while set

 private:
  std::string name_;
  std::shared_ptr<agent_core::ManualClock> clock_;
};

struct TickRig {
  std::shared_ptr<agent_core::ManualClock> clock =
      std::make_shared<agent_core::ManualClock>(1'000'000, 0);
  agent_core::metrics::MetricsRegistry metrics =
      agent_core::metrics::MetricsRegistry::create().value();
  std::shared_ptr<std::atomic<bool>> healthy = std::make_shared<std::atomic<bool>>(true);
  agent_core::status::StatusState status = agent_core::status::StatusState::create(healthy);
  std::shared_ptr<agent_core::CollectorList> list = std::make_shared<agent_core::CollectorList>();
  std::vector<ScriptedCollector*> scripted;

  void add(const std::string& name) {
    auto c = std::make_unique<ScriptedCollector>(name, clock);
    scripted.push_back(c.get());
    list->collectors.push_back(std::move(c));
  }
  agent_core::CollectionTask task(std::shared_ptr<agent_core::tsdb::LocalTsdb> store = nullptr,
                                  agent_core::runtime::BlockingPool* pool = nullptr) {
    return agent_core::CollectionTask(
        {5s, list, metrics, status, healthy, std::move(store), clock, pool});
  }
};

TEST(CollectionTick, FailuresAreCountedRecordedAndTurnTheFlagUntilACleanTick) {
  korven_test::IoRunner io(1);
  TickRig rig;
  rig.add("cpu");
  rig.add("memory");
  rig.add("disk");
  auto task = rig.task();
  rig.scripted[0]->fail_next = true;
  rig.scripted[2]->fail_next = true;
  io.run(task.tick());
  EXPECT_FALSE(rig.healthy->load());
  EXPECT_EQ(value_of(rig.metrics, "korven_agent_errors_total", {{"collector", "cpu"}}), 1.0);
  EXPECT_EQ(value_of(rig.metrics, "korven_agent_errors_total", {{"collector", "disk"}}), 1.0);
  EXPECT_FALSE(value_of(rig.metrics, "korven_agent_errors_total", {{"collector", "memory"}}));
  for (const char* c : {"cpu", "memory", "disk"})
    EXPECT_EQ(value_of(rig.metrics, "korven_agent_scrape_duration_seconds", {{"collector", c}}),
              0.25)
        << c;
  auto snap = rig.status.snapshot();
  ASSERT_EQ(snap.last_errors.size(), 2u);
  EXPECT_EQ(snap.last_errors[0].collector, "cpu");
  EXPECT_EQ(snap.last_errors[0].message, "cpu broke\n\nCaused by:\n    reading stat");
  EXPECT_EQ(snap.last_errors[1].collector, "disk");
  EXPECT_EQ(snap.last_errors[0].unix_ms, 1'000'000u);
  EXPECT_EQ(snap.last_errors[1].unix_ms, 1'000'000u);
  EXPECT_EQ(snap.last_scrape_unix_ms, 1'000'000u);

  rig.clock->advance_ms(5000);
  io.run(task.tick());
  EXPECT_TRUE(rig.healthy->load());
  EXPECT_EQ(value_of(rig.metrics, "korven_agent_errors_total", {{"collector", "cpu"}}), 1.0);
  EXPECT_EQ(rig.status.snapshot().last_errors.size(), 2u);
  EXPECT_EQ(rig.status.snapshot().last_scrape_unix_ms, 1'005'000u);
}

TEST(CollectionTick, AFailureThatStaysIsLoggedOnceAMinuteAndCountedAtEveryTick) {
  korven_test::install_test_logger(agent_core::LogLevel::Warn);
  korven_test::IoRunner io(1);
  TickRig rig;
  rig.add("cpu");
  rig.add("disk");
  const std::string loadavg = "collector cpu failed: reading /proc/loadavg: no such thing";
  const std::string diskstats = "collector disk failed: reading /proc/diskstats: no such thing";
  const std::string stat = "collector cpu failed: reading /proc/stat: no such thing";
  rig.scripted[0]->fail_with = "reading /proc/loadavg: no such thing";
  rig.scripted[1]->fail_with = "reading /proc/diskstats: no such thing";
  auto task = rig.task();
  // Each failure line one tick logs, after the clocks moved on by `advance_ms`.
  auto tick = [&](uint64_t advance_ms) {
    rig.clock->advance_ms(advance_ms);
    testing::internal::CaptureStdout();
    io.run(task.tick());
    const std::string log = testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    for (const std::string& text : {loadavg, diskstats, stat}) {
      for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        lines.push_back(text);
    }
    return lines;
  };
  const std::vector<std::string> both = {loadavg, diskstats};
  EXPECT_EQ(tick(0), both);
  // Each tick takes half a second of the scripted collectors' own: ten more ticks 5 s apart
  // end 55 s after the first, the eleventh 60.5 s after it.
  for (int i = 1; i <= 10; ++i) EXPECT_TRUE(tick(5000).empty()) << "tick " << i;
  EXPECT_EQ(tick(5000), both);
  for (const char* c : {"cpu", "disk"})
    EXPECT_EQ(value_of(rig.metrics, "korven_agent_errors_total", {{"collector", c}}), 12.0) << c;
  EXPECT_FALSE(rig.healthy->load());
  const auto errors = rig.status.snapshot().last_errors;
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().message, "reading /proc/diskstats: no such thing");

  // Another file's failure is news: logged at once, then spaced in its turn.
  rig.scripted[0]->fail_with = "reading /proc/stat: no such thing";
  rig.scripted[1]->fail_with.reset();
  EXPECT_EQ(tick(5000), std::vector<std::string>{stat});
  EXPECT_TRUE(tick(5000).empty());
  EXPECT_EQ(value_of(rig.metrics, "korven_agent_errors_total", {{"collector", "cpu"}}), 14.0);
}

TEST(CollectionTick, NoCollectorsStillStampsTheStatusAndScoresDegradation) {
  korven_test::IoRunner io(1);
  TickRig rig;
  rig.healthy->store(false);
  rig.status.disk_degraded().store(true);
  rig.status.swap_degraded().store(true);
  auto task = rig.task();
  io.run(task.tick());
  EXPECT_TRUE(rig.healthy->load());
  EXPECT_EQ(rig.status.snapshot().last_scrape_unix_ms, 1'000'000u);
  EXPECT_EQ(rig.metrics.degradation_score.get(), 2.0);
}

// A series removed while a render was on it stays until no render can reach it; nothing else
// may come to free it, so the next tick does.
TEST(CollectionTick, FreesTheSeriesARenderHeldBack) {
  korven_test::IoRunner io(1);
  TickRig rig;
  auto task = rig.task();
  const auto& domain = rig.metrics.registry->read_domain();
  rig.metrics.network_rx_bytes_total.with({"eth9"}).inc();
  {
    const auto render = domain->enter();
    ASSERT_TRUE(rig.metrics.network_rx_bytes_total.remove({"eth9"}));
  }
  ASSERT_EQ(domain->pending(), 1u);
  io.run(task.tick());
  EXPECT_EQ(domain->pending(), 0u);
}

TEST(CollectionTick, StoreWritesAtTheFirstTickThenOnlyAfterThirtySeconds) {
  korven_test::IoRunner io(2);
  korven_test::AgentHarness scratch;
  auto store =
      agent_core::tsdb::LocalTsdb::create(scratch.scratch_dir() + "/tsdb", 48, 2048).value();
  TickRig rig;
  rig.clock->set_unix_ms(1'700'000'000'000);
  auto task = rig.task(store, &io.pool());
  struct Step {
    uint64_t advance_ms;
    int64_t last_write;  // expected last_tsdb_write_ms after the tick
  };
  const int64_t t0 = 1'700'000'000'000;
  for (const Step& s : std::vector<Step>{
           {0, t0}, {29'999, t0}, {1, t0 + 30'000}, {5'000, t0 + 30'000}, {25'000, t0 + 60'000}}) {
    rig.clock->advance_ms(s.advance_ms);
    io.run(task.tick());
    EXPECT_EQ(task.last_tsdb_write_ms(), s.last_write) << "after +" << s.advance_ms;
  }
  auto meta = store->open_block_meta();
  ASSERT_TRUE(meta.has_value());
  EXPECT_GT(meta->samples, 0u);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "/metrics" after two ticks of every host collector on fixtures: any change in names, order
// or number text shows. agent/tick1 is a whole host root; agent/tick2 holds only the files that
// change 5 s later and is loaded over it. KORVEN_UPDATE_GOLDEN=1 rewrites the file from the run.
TEST(AgentRoutes, MetricsAfterTwoTicksMatchTheGoldenExposition) {
  korven_test::AgentHarness h(
      [](AgentConfig& c) {
        c.enable_cpu = c.enable_memory = c.enable_disk = c.enable_network = true;
        c.enable_power = true;
        c.node_power_envelope_watts = 400.0;
      },
      {"agent/tick1"});
  h.serve();
  h.tick();
  h.host().load("agent/tick2");
  h.clock().advance_ms(5000);
  h.tick();
  auto r = h.get("/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4");
  const fs::path golden = fs::path(KORVEN_FIXTURES_DIR) / "golden" / "metrics_two_ticks.txt";
  if (const char* update = std::getenv("KORVEN_UPDATE_GOLDEN");
      update && std::string(update) == "1") {
    fs::create_directories(golden.parent_path());
    std::ofstream(golden, std::ios::binary) << r.body;
  }
  EXPECT_EQ(r.body, read_file(golden));
}

TEST(AgentRoutes, HealthStatusEventsAndExportOverTheAgentsState) {
  korven_test::AgentHarness h({}, {}, [](agent_core::AgentDeps& d) { d.events.period = 200ms; });
  h.serve();
  EXPECT_EQ(h.get("/healthz").status, 200);  // before any tick
  h.http_state().healthy->store(false);
  auto unhealthy = h.get("/healthz");
  EXPECT_EQ(unhealthy.status, 503);
  EXPECT_EQ(unhealthy.body, "");
  h.tick();
  EXPECT_EQ(h.get("/healthz").status, 200);

  auto status = h.get("/status");
  auto v1 = h.get("/v1/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.header("content-type"), "application/json");
  EXPECT_EQ(status.body, v1.body);
  EXPECT_EQ(status.body.rfind("{\"healthy\":true,", 0), 0u) << status.body;
  EXPECT_NE(status.body.find("\"last_scrape_unix_ms\":1700000000000"), std::string::npos);

  EXPECT_EQ(h.get("/metrics", "POST").header("allow"), "GET,HEAD");
  EXPECT_EQ(h.get("/metrics/").status, 404);
  EXPECT_EQ(h.get("/orchestrator/metrics").status, 404);
  EXPECT_EQ(h.get("/tsdb/export").status, 404);  // no store

  auto c = korven_test::Connection::open(h.port());
  c.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("content-type"), "text/event-stream");
  for (int i = 0; i < 2; ++i) {
    auto event = c.read_chunk(2s);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->rfind("data: {\"healthy\":", 0), 0u);
    EXPECT_EQ(event->find('\n'), event->size() - 2);  // one line, then the blank line
  }
}

TEST(AgentRun, PortInUseEndsWithTheBindErrorUnderItsContext) {
  korven_test::IoRunner io(1);
  auto taken = io.run(agent_core::http::Listener::bind(io.executor(), "127.0.0.1:0", io.pool()));
  ASSERT_TRUE(taken.ok());
  const std::string address = "127.0.0.1:" + std::to_string(taken->port());
  korven_test::AgentHarness h([&](AgentConfig& c) { c.listen_address = address; });
  h.run();
  auto result = h.wait();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "starting HTTP server");
  ASSERT_EQ(result.error().chain().size(), 2u);
  EXPECT_NE(result.error().chain()[1].find("Address already in use"), std::string::npos);
}

TEST(AgentRun, ZeroPeriodIsTheCollectionTasksAbnormalEnd) {
  korven_test::AgentHarness h(
      [](AgentConfig& c) { c.scrape_interval = agent_core::config::Duration(); });
  h.run();
  auto result = h.wait();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().render(),
            "collection task panicked: task collection panicked with message \"`period` must be "
            "non-zero.\"");
}

TEST(AgentRun, EnabledOrchestratorStartsOnceThroughTheStarterItWasGiven) {
  auto enabled = [](AgentConfig& c) {
    c.orchestrator.emplace();
    c.orchestrator->enabled = true;
  };
  {
    korven_test::AgentHarness without(enabled);
    without.run();
    auto result = without.wait();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().render(), "the agent needs a way to start the orchestrator");
  }
  int started = 0;
  korven_test::AgentHarness h(enabled, {}, [&started](agent_core::AgentDeps& d) {
    d.start_orchestrator = [&started](const agent_core::config::OrchestratorConfig& section,
                                      asio::any_io_executor executor) {
      ++started;
      return korven_orchestrator::start_orchestrator(section, executor);
    };
  });
  h.run();
  ASSERT_NE(h.port(), 0);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(korven_test::request(h.port(), "GET", "/orchestrator/metrics").status, 200);
  std::raise(SIGINT);
  EXPECT_TRUE(h.wait().ok());
}

// True once a block of the store under `root` holds samples; waits up to a minute for it.
bool store_block_opens(const fs::path& root) {
  auto has_samples = [&] {
    for (const auto& e : fs::directory_iterator(root))
      if (fs::exists(e.path() / "samples.jsonl")) return true;
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!has_samples() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  return has_samples();
}

bool store_block_finished(const fs::path& root) {
  bool finished = false;
  for (const auto& e : fs::directory_iterator(root))
    finished =
        finished || (fs::exists(e.path() / "meta.json") && fs::exists(e.path() / "index.json"));
  return finished;
}

TEST(AgentRun, InterruptFlushesTheOpenBlockAndEndsWithSuccess) {
  korven_test::AgentHarness h([](AgentConfig& c) { c.enable_local_tsdb = true; });
  h.run();
  ASSERT_NE(h.port(), 0);
  // The first tick writes at once; wait until the block is open.
  const fs::path root = h.scratch_dir() + "/tsdb";
  ASSERT_TRUE(store_block_opens(root));
  EXPECT_EQ(korven_test::request(h.port(), "GET", "/healthz").status, 200);
  std::raise(SIGINT);
  auto result = h.wait();
  EXPECT_TRUE(result.ok());
  EXPECT_TRUE(store_block_finished(root));
}

// Takes the listening socket on `port` out of listening, as `ss -K` does: its accept answers
// EINVAL from then on. Whether one was found.
bool end_listening(uint16_t port) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.ss_family != AF_INET ||
        ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port) != port)
      continue;
    return ::shutdown(fd, SHUT_RD) == 0;
  }
  return false;
}

// A listener that fails for good ends the run as a stop does, the open block flushed, but with
// the server's error, which is logged as one: a service manager then starts the agent again.
TEST(AgentRun, AListenerThatFailsForGoodEndsLikeAStopButFails) {
  korven_test::install_test_logger(agent_core::LogLevel::Warn);
  korven_test::AgentHarness h([](AgentConfig& c) { c.enable_local_tsdb = true; });
  h.run();
  ASSERT_NE(h.port(), 0);
  const fs::path root = h.scratch_dir() + "/tsdb";
  ASSERT_TRUE(store_block_opens(root));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(end_listening(h.port()));
  auto result = h.wait();
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().chain(),
            (std::vector<std::string>{"HTTP server failed", "Invalid argument (os error 22)"}));
  EXPECT_NE(log.find("ERROR agent_core::http: HTTP server failed: Invalid argument (os error 22)"),
            std::string::npos)
      << log;
  EXPECT_TRUE(store_block_finished(root));
}

TEST(AgentRun, AHungSpaceProbeHoldsUpNeitherTheFlushNorTheEnd) {
  auto hung = std::make_shared<std::latch>(1);
  korven_test::AgentHarness h(
      [](AgentConfig& c) {
        c.enable_local_tsdb = true;
        c.enable_disk = true;
      },
      {},
      [hung](agent_core::AgentDeps& deps) {
        deps.space_probe = [hung](const std::string&) -> std::optional<agent_core::sys::SpaceInfo> {
          hung->wait();
          return std::nullopt;
        };
      });
  h.host().write("proc/mounts", "/dev/sda1 / ext4 rw 0 0\n");
  h.run();
  ASSERT_NE(h.port(), 0);
  const fs::path root = h.scratch_dir() + "/tsdb";
  ASSERT_TRUE(store_block_opens(root));
  std::raise(SIGINT);
  EXPECT_TRUE(h.wait().ok());
  EXPECT_TRUE(store_block_finished(root));

  // The process's end: the run time stops and the pool for blocking work is joined.
  auto stopped = std::async(std::launch::async, [&] { h.io().stop(); });
  const bool ended = stopped.wait_for(10s) == std::future_status::ready;
  hung->count_down();  // the probe thread may now finish, whatever the outcome
  EXPECT_TRUE(ended) << "the end waited for the hung probe";
}

// An ipmitool run whose child cannot be reaped (stuck in the kernel), at every tick: the ticks
// go on, no second run starts, and the end waits for neither the run nor its worker.
TEST(AgentRun, AnIpmitoolRunThatIsNotReapedHoldsUpNeitherTheTicksNorTheEnd) {
  struct HeldRunner final : agent_core::sys::CommandRunner {
    std::atomic<bool> released = false;
    std::atomic<int> started = 0;
    agent_core::sys::CommandOutcome run(const std::vector<std::string>&,
                                        std::chrono::milliseconds) override {
      ++started;
      released.wait(false);
      return {};
    }
    void release() {
      released = true;
      released.notify_all();
    }
  };
  auto runner = std::make_shared<HeldRunner>();
  // The disk collector comes first in a tick: its probes count the ticks.
  auto probes = std::make_shared<std::atomic<int>>(0);
  korven_test::AgentHarness h(
      [](AgentConfig& c) {
        c.enable_disk = c.enable_power = true;
        c.scrape_interval = agent_core::config::Duration::from_millis(100);
      },
      {},
      [runner, probes](agent_core::AgentDeps& deps) {
        deps.commands = runner;
        deps.space_probe = [probes](const std::string&) {
          ++*probes;
          return std::optional(agent_core::sys::SpaceInfo{1000, 400});
        };
      });
  // Declared after the harness, so the run is let go first however the test ends.
  struct Release {
    std::shared_ptr<HeldRunner> runner;
    ~Release() { runner->release(); }
  } release{runner};
  h.host().write("proc/mounts", "/dev/sda1 / ext4 rw 0 0\n");
  h.run();
  ASSERT_NE(h.port(), 0);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (*probes < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_GE(*probes, 5) << "the ticks waited for the run";
  EXPECT_EQ(runner->started, 1);

  std::raise(SIGTERM);
  EXPECT_TRUE(h.wait().ok());
  // The process's end: the run time stops and the pool for blocking work is joined.
  auto stopped = std::async(std::launch::async, [&] { h.io().stop(); });
  const bool ended = stopped.wait_for(10s) == std::future_status::ready;
  runner->release();  // the run may now return, whatever the outcome
  EXPECT_TRUE(ended) << "the end waited for the run";
}

// The value of one sample line of an exposition ("name{labels} value"), nothing without it.
std::optional<double> exposed(const std::string& body, const std::string& series) {
  const std::size_t at = body.find("\n" + series + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::stod(body.substr(at + series.size() + 2));
}

// /proc files that fail to read, as those of a crashed FUSE file system under a container's
// /proc do: the values read before stay in /metrics and /status, the CPU collector fails with
// the file named, and the health probe says so.
TEST(AgentRoutes, HostFilesThatFailToReadKeepTheirValuesAndTurnTheHealthDown) {
  korven_test::AgentHarness h([](AgentConfig& c) { c.enable_cpu = true; }, {"agent/tick1"});
  h.serve();
  h.tick();
  ASSERT_EQ(h.get("/healthz").status, 200);
  // A read at offset 0 of this file fails with EIO.
  for (const char* file : {"proc/loadavg", "proc/uptime"}) {
    h.host().remove(file);
    fs::create_symlink("/proc/self/mem", h.host().root() / file);
  }
  h.clock().advance_ms(5000);
  h.tick();
  EXPECT_EQ(h.get("/healthz").status, 503);
  const std::string metrics = h.get("/metrics").body;
  EXPECT_EQ(exposed(metrics, "korven_cpu_load_avg_1m"), 1.25) << metrics;
  EXPECT_EQ(exposed(metrics, "korven_agent_errors_total{collector=\"cpu\"}"), 1.0) << metrics;
  const std::string status = h.get("/status").body;
  EXPECT_NE(status.find("\"load_avg_1m\":1.25,"), std::string::npos) << status;
  EXPECT_NE(status.find("\"uptime_seconds\":86400,"), std::string::npos) << status;
  const std::string named = (h.host().root() / "proc/loadavg").string();
  EXPECT_NE(status.find("\"message\":\"reading " + named + ": Input/output error (os error 5)\""),
            std::string::npos)
      << status;
}

// Host files that never answer (a stuck sensor bus): a hwmon chip's name read while the power
// collector finds its sensors, and /proc/meminfo at every tick. The agent still starts, fails
// those collectors alone at every tick, answers 503 on /healthz, and stops as usual.
TEST(AgentRun, HostFilesThatNeverAnswerHoldUpNeitherTheStartTheTicksNorTheStop) {
  korven_test::AgentHarness h(
      [](AgentConfig& c) {
        c.enable_cpu = c.enable_memory = c.enable_power = true;
        c.scrape_interval = agent_core::config::Duration::from_millis(100);
      },
      {"agent/tick1"});
  // Declared after the harness, so released before it stops its threads however the test ends.
  korven_test::StuckFile meminfo(h.host().root() / "proc/meminfo");
  korven_test::StuckFile chip_name(h.host().root() /
                                   "sys/devices/platform/coretemp.0/hwmon/hwmon0/name");
  auto started = std::async(std::launch::async, [&h] { h.run(); });
  ASSERT_EQ(started.wait_for(30s), std::future_status::ready) << "the start waited for a read";
  started.get();
  ASSERT_NE(h.port(), 0);

  // Ticks go on: each one fails both collectors again, and the CPU collector's figures come.
  std::string body;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto failures = [&](const char* collector) {
    return exposed(body, std::string("korven_agent_errors_total{collector=\"") + collector + "\"}")
        .value_or(0);
  };
  while (std::chrono::steady_clock::now() < deadline) {
    body = korven_test::request(h.port(), "GET", "/metrics").body;
    if (failures("memory") >= 3 && failures("power") >= 3) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(failures("memory"), 3);
  EXPECT_GE(failures("power"), 3);
  EXPECT_EQ(failures("cpu"), 0);
  EXPECT_EQ(exposed(body, "korven_cpu_load_avg_1m"), 1.25) << body;
  EXPECT_EQ(korven_test::request(h.port(), "GET", "/healthz").status, 503);
  const std::string status = korven_test::request(h.port(), "GET", "/status").body;
  for (const fs::path& named :
       {h.host().root() / "proc/meminfo", h.host().root() / "sys/class/hwmon/hwmon0/name"})
    EXPECT_NE(status.find("\"message\":\"reading " + named.string() + ": "), std::string::npos)
        << status;

  std::raise(SIGTERM);
  EXPECT_TRUE(h.wait().ok());
  // The process's end: the run time stops and the pool for blocking work is joined.
  auto stopped = std::async(std::launch::async, [&] { h.io().stop(); });
  const bool ended = stopped.wait_for(10s) == std::future_status::ready;
  meminfo.release();
  chip_name.release();
  EXPECT_TRUE(ended) << "the end waited for a host read";
}

// The root answers its space probe once, then hangs: every tick after counts the disk
// collector's failure by the root's name, /metrics serves no figure of the root, /status agrees.
TEST(AgentRoutes, ARootWhoseSpaceProbeHangsIsCountedAndShownByNeitherRoute) {
  auto hung = std::make_shared<std::latch>(1);
  auto probes = std::make_shared<std::atomic<int>>(0);
  korven_test::AgentHarness h([](AgentConfig& c) { c.enable_disk = true; }, {},
                              [hung, probes](agent_core::AgentDeps& deps) {
                                deps.space_probe = [hung, probes](const std::string&) {
                                  if (++*probes > 1) hung->wait();
                                  return std::optional(agent_core::sys::SpaceInfo{1000, 400});
                                };
                              });
  // Declared after the harness, so the probe is let go first however the test ends.
  struct Release {
    std::shared_ptr<std::latch> hung;
    ~Release() { hung->count_down(); }
  } release{hung};
  h.host().write("proc/mounts", "/dev/sda1 / ext4 rw 0 0\n");
  h.serve();
  h.tick();
  EXPECT_EQ(exposed(h.get("/metrics").body, "korven_disk_total_bytes{mount=\"/\"}"), 1000.0);
  EXPECT_NE(h.get("/status").body.find("\"disk_root_total_bytes\":1000,"), std::string::npos);

  const std::string errors[] = {"probing the space of /: no answer within 1000 ms",
                                "probing the space of /: an earlier probe of it has not returned"};
  double failures = 0;
  for (const std::string& error : errors) {
    h.clock().advance_ms(5000);
    h.tick();
    const std::string body = h.get("/metrics").body;
    EXPECT_EQ(exposed(body, "korven_agent_errors_total{collector=\"disk\"}"), ++failures);
    EXPECT_EQ(body.find("korven_disk_total_bytes{"), std::string::npos);
    EXPECT_EQ(body.find("korven_disk_used_bytes{"), std::string::npos);
    const std::string status = h.get("/status").body;
    EXPECT_NE(status.find("\"disk_root_total_bytes\":null,\"disk_root_used_bytes\":null,"),
              std::string::npos)
        << status;
    EXPECT_NE(status.find("\"collector\":\"disk\",\"message\":\"" + error + "\""),
              std::string::npos)
        << status;
    EXPECT_EQ(h.get("/healthz").status, 503);
  }
  EXPECT_EQ(probes->load(), 2);
}

TEST(AgentRun, InterruptWhileABatchWaitsForTheStoreLosesNoSampleOfIt) {
  korven_test::AgentHarness h([](AgentConfig& c) { c.enable_local_tsdb = true; });
  std::shared_ptr<agent_core::tsdb::LocalTsdb> store = h.build().tsdb();
  ASSERT_NE(store, nullptr);
  // The first batch is held on its way to the store's lock until the stop has been handled.
  std::promise<size_t> arrived;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // A failed expectation must not leave the batch held while the harness stops its threads.
  struct Opener {
    std::promise<void>& gate;
    bool open = false;
    void operator()() {
      if (!std::exchange(open, true)) gate.set_value();
    }
    ~Opener() { (*this)(); }
  } opener{release};
  std::atomic<bool> first{true};
  store->set_write_hook([&](const std::vector<agent_core::tsdb::Sample>& batch) {
    if (!first.exchange(false)) return;
    arrived.set_value(batch.size());
    released.wait();
  });
  h.run();
  auto batch = arrived.get_future();
  ASSERT_EQ(batch.wait_for(10s), std::future_status::ready);
  const size_t expected = batch.get();
  ASSERT_GT(expected, 0u);

  std::raise(SIGINT);
  EXPECT_TRUE(h.wait().ok());  // the shutdown flush came first and found nothing open
  // The run time is being stopped while the batch goes on: it lands with its index.
  std::thread stopping([&] { h.io().stop(); });
  opener();
  stopping.join();

  const fs::path root = h.scratch_dir() + "/tsdb";
  std::vector<fs::path> blocks;
  for (const auto& e : fs::directory_iterator(root))
    if (e.is_directory()) blocks.push_back(e.path());  // the store's lock file is no block
  ASSERT_EQ(blocks.size(), 1u);
  std::ifstream in(blocks[0] / "samples.jsonl");
  size_t lines = 0;
  for (std::string l; std::getline(in, l);) lines += l.empty() ? 0 : 1;
  EXPECT_EQ(lines, expected);
  auto meta = agent_core::tsdb::read_block_index(blocks[0]);
  ASSERT_TRUE(meta.ok()) << meta.error().render();
  EXPECT_EQ(meta->samples, expected);
}

}  // namespace
