/*
 * Tests the orchestrator's JSON record forms and its HTTP routes. Requests are dispatched through
 * a router built from an AppState whose token is also set in the orchestrator config. The serve
 * helper installs a debug logger and captures stdout around one dispatch, so each test reads the
 * response together with the audit lines it produced. Cases cover JSON reader errors, the
 * bearer-token check and its audit events, the order of the token, body and audit steps, the
 * register, submit and metrics flow, the quoting of caller-supplied ids in audit lines, and when
 * the agent's router mounts these routes.
 */
#include <gtest/gtest.h>

#include "api/routes.hpp"
#include "base/logging.hpp"
#include "http/router.hpp"
#include "json/json.hpp"
#include "orchestrator_json.hpp"
#include "orchestrator_routes.hpp"
#include "support/run_awaitable.hpp"
#include "support/test_logging.hpp"

using namespace korven_orchestrator;
namespace http = agent_core::http;
namespace api = agent_core::api;

namespace {

// The same token goes into both the config and the AppState, and a nullopt token leaves the routes
// open, as RegisterSubmitAndSummary shows.
AppState make_state(std::optional<std::string> token) {
  agent_core::config::OrchestratorConfig config;
  config.enabled = true;
  config.token = token;
  return AppState{token, std::make_shared<GuardedOrchestrator>(Orchestrator::create({}, config))};
}

// An empty content_type adds no header, which the GET requests use. The Authorization header is
// added only when one is given.
http::Request request(std::string method, std::string path, std::string body = "",
                      std::optional<std::string> authorization = std::nullopt,
                      std::string content_type = "application/json") {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(body);
  if (!content_type.empty()) r.headers.add("Content-Type", content_type);
  if (authorization) r.headers.add("Authorization", *authorization);
  return r;
}

struct Served {
  http::Response response;
  std::string log;
};

// Capture starts after the logger is installed and before dispatch, so the log holds exactly what
// this one request wrote. run_awaitable waits for the dispatched response.
Served serve(const http::Router& router, http::Request r) {
  korven_test::install_test_logger(agent_core::LogLevel::Debug);
  testing::internal::CaptureStdout();
  http::Response response = korven_test::run_awaitable(router.dispatch(std::move(r)));
  return {std::move(response), testing::internal::GetCapturedStdout()};
}

// A 1 TFLOPS device at zero load, so one kTask of 2e12 flops raises its load to 0.5, as the
// metrics check in RegisterSubmitAndSummary expects.
const char* kDevice =
    R"({"id":"gpu-0","kind":"gpu","peak_flops_tflops":1,"mem_gb":80,"power_watts_idle":50,)"
    R"("power_watts_max":300,"current_load":0})";
const char* kTask = R"({"id":"t1","est_flops":2e12,"est_bytes":0,"latency_class":"low"})";

}  // namespace

TEST(OrchestratorRecords, JsonFormsAndReaderErrors) {
  Device d{"gpu-0", DeviceKind::gpu, 100, 80, 50, 300, 0.95};
  // Whole numbers are written with a decimal point, and fields follow the declaration order.
  EXPECT_EQ(agent_core::json::to_string(d),
            R"({"id":"gpu-0","kind":"gpu","peak_flops_tflops":100.0,"mem_gb":80.0,)"
            R"("power_watts_idle":50.0,"power_watts_max":300.0,"current_load":0.95})");
  EXPECT_EQ(agent_core::json::to_string(TaskSubmissionResponse{"Queued", std::nullopt}),
            R"({"status":"Queued","assigned_device":null})");

  struct Bad {
    const char* body;
    const char* message;
  } bad[] = {
      {R"({"id":"a","peak_flops_tflops":1,"mem_gb":1,"power_watts_idle":1,"power_watts_max":1})",
       "missing field `kind`"},
      {R"({"id":"a","kind":"GPU","peak_flops_tflops":1,"mem_gb":1,"power_watts_idle":1,)"
       R"("power_watts_max":1,"current_load":0})",
       "unknown variant `GPU`, expected one of `cpu`, `gpu`, `npu`, `memoryaccel`"},
      {R"(["a","gpu",1,1,1,1])", "invalid length 6, expected struct Device with 7 elements"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
  };
  // Messages are matched by substring. The cases show that kind is required, variant names are
  // case-sensitive, the array form needs all seven elements, and a repeated key is refused.
  for (const auto& c : bad) {
    auto result = agent_core::json::read<Device>(c.body);
    ASSERT_FALSE(result.ok()) << c.body;
    EXPECT_NE(result.error().message().find(c.message), std::string::npos)
        << result.error().message();
  }
  // The positional array form is accepted when it has all seven elements in field order.
  auto array_form = agent_core::json::read<Device>(R"(["a","cpu",1,2,3,4,0.5])");
  ASSERT_TRUE(array_form.ok());
  EXPECT_EQ(array_form->current_load, 0.5);

  // latency_class may also come as a one-key object with a null value. A null preferred_kinds
  // reads as absent, and the unknown key "x" is ignored.
  auto null_kinds = agent_core::json::read<Task>(
      R"({"id":"t","est_flops":1,"est_bytes":1,"latency_class":{"medium":null},"preferred_kinds":null,"x":[1]})");
  ASSERT_TRUE(null_kinds.ok());
  EXPECT_FALSE(null_kinds->preferred_kinds.has_value());
  EXPECT_EQ(null_kinds->latency_class, LatencyClass::medium);
  // An empty array stays present but empty, which differs from absent: the engine admits no device
  // for it.
  auto empty_kinds = agent_core::json::read<Task>(R"(["t",1,1,"high",[]])");
  ASSERT_TRUE(empty_kinds.ok());
  ASSERT_TRUE(empty_kinds->preferred_kinds.has_value());
  EXPECT_TRUE(empty_kinds->preferred_kinds->empty());
  // In array form, all five Task elements are required, even the optional preferred_kinds.
  auto short_task = agent_core::json::read<Task>(R"(["t",1,1,"high"])");
  ASSERT_FALSE(short_task.ok());
  EXPECT_NE(
      short_task.error().message().find("invalid length 4, expected struct Task with 5 elements"),
      std::string::npos);
}

TEST(OrchestratorRoutes, BearerTokenGuardsEveryRouteWithAuditEvents) {
  auto router = routes(make_state("s3cret"));
  struct Case {
    std::optional<std::string> authorization;
    unsigned status;
    const char* audit;
  } cases[] = {
      {std::nullopt, 401, R"(audit: action="orchestrator_auth_fail" token_present=false)"},
      {"Bearer wrong", 401, R"(audit: action="orchestrator_auth_fail" token_present=true)"},
      {"bearer s3cret", 401, R"(audit: action="orchestrator_auth_fail" token_present=true)"},
      {"Bearer s3cret", 200, R"(audit: action="orchestrator_auth_ok" token_present=true)"},
  };
  for (const auto& c : cases) {
    auto served = serve(router, request("GET", "/metrics", "", c.authorization, ""));
    EXPECT_EQ(served.response.status, c.status);
    EXPECT_NE(served.log.find(c.audit), std::string::npos) << served.log;
    if (c.status == 401) {
      // A refused request gets an empty body, with nothing about why it failed.
      EXPECT_TRUE(served.response.body.empty());
    }
  }
  // The secret never reaches the log.
  auto served = serve(router, request("POST", "/register", kDevice, "Bearer s3cret"));
  // The register call succeeds with the token, yet neither the header nor the token value appears
  // in any log line.
  EXPECT_EQ(served.log.find("s3cret"), std::string::npos);
}

TEST(OrchestratorRoutes, TokenOutsideVisibleAsciiNeverMatches) {
  // The header matches the configured token byte for byte, so the 401 comes from the token holding
  // bytes outside visible ASCII, not from a mismatch.
  auto router = routes(make_state("caf\xC3\xA9"));
  auto served = serve(router, request("GET", "/metrics", "", "Bearer caf\xC3\xA9", ""));
  EXPECT_EQ(served.response.status, 401u);
}

TEST(OrchestratorRoutes, TokenIsCheckedBeforeTheBodyAndTheBodyBeforeTheAudit) {
  auto router = routes(make_state("tok"));
  struct Case {
    std::string body;
    std::string content_type;
    unsigned status;
  } cases[] = {
      {kTask, "text/plain", 415},
      {"{not json", "application/json", 400},
      {R"({"id":"t"})", "application/json", 422},
      {std::string(2 * 1024 * 1024 + 1, ' '), "application/json", 413},
  };
  for (const auto& c : cases) {
    // Without the token the body is never looked at.
    auto refused = serve(router, request("POST", "/submit", c.body, std::nullopt, c.content_type));
    EXPECT_EQ(refused.response.status, 401u) << c.body.substr(0, 20);
    EXPECT_NE(refused.log.find(R"(action="orchestrator_auth_fail" token_present=false)"),
              std::string::npos);
    // With it, a refused body gets the framework's answer and no audit event.
    auto served = serve(router, request("POST", "/submit", c.body, "Bearer tok", c.content_type));
    EXPECT_EQ(served.response.status, c.status) << c.body.substr(0, 20);
    // No audit line of any kind is written when the body is refused, so the auth_ok event comes
    // only after the body has been extracted.
    EXPECT_EQ(served.log.find("audit"), std::string::npos);
  }
  auto accepted = serve(router, request("POST", "/submit", kTask, "Bearer tok"));
  EXPECT_EQ(accepted.response.status, 200u);
  // Checked from its header, it is audited once.
  auto first = accepted.log.find("orchestrator_auth_ok");
  ASSERT_NE(first, std::string::npos);
  // Searching again from one past the first match must fail, so auth_ok is written exactly once.
  EXPECT_EQ(accepted.log.find("orchestrator_auth_ok", first + 1), std::string::npos);
  auto served =
      serve(router, request("POST", "/register", R"({"id":"a","kind":"tpu","peak_flops_tflops":1})",
                            "Bearer tok"));
  EXPECT_EQ(served.response.status, 422u);
  EXPECT_EQ(served.response.body,
            "Failed to deserialize the JSON body into the target type: kind: unknown variant "
            "`tpu`, expected one of `cpu`, `gpu`, `npu`, `memoryaccel` at line 1 column 22");
}

TEST(OrchestratorRoutes, RegisterSubmitAndSummary) {
  auto state = make_state(std::nullopt);
  auto router = routes(state);

  auto queued = serve(router, request("POST", "/submit", kTask));
  EXPECT_EQ(queued.response.body, R"({"status":"Queued","assigned_device":null})");
  EXPECT_NE(queued.log.find(R"(audit: action="orchestrator_task_queued" task=t1 queue_len=1)"),
            std::string::npos)
      << queued.log;
  // Without a token, no auth audit event is written at all.
  EXPECT_EQ(queued.log.find("orchestrator_auth"), std::string::npos);

  auto registered = serve(router, request("POST", "/register", kDevice));
  EXPECT_EQ(registered.response.status, 200u);
  EXPECT_EQ(registered.response.body, R"("Device 'gpu-0' registered/updated.")");
  EXPECT_NE(registered.log.find(R"(action="orchestrator_heartbeat" device=gpu-0 devices_total=1)"),
            std::string::npos);

  // The same id t1 is submitted again and this time assigned. The first copy stays queued because
  // no tick ran, so pending_tasks is still 1 below.
  auto assigned = serve(router, request("POST", "/submit", kTask));
  EXPECT_EQ(assigned.response.body, R"({"status":"Assigned","assigned_device":"gpu-0"})");
  EXPECT_NE(assigned.log.find(R"(action="orchestrator_task_assigned" task=t1 device=gpu-0)"),
            std::string::npos);

  auto summary = serve(router, request("GET", "/metrics", "", std::nullopt, ""));
  auto metrics = agent_core::json::read<PubMetrics>(summary.response.body);
  ASSERT_TRUE(metrics.ok()) << summary.response.body;
  EXPECT_EQ(metrics->device_count, 1u);
  EXPECT_EQ(metrics->pending_tasks, 1u);
  ASSERT_EQ(metrics->devices.size(), 1u);
  // Load is 0.5, from the one 2e12-flop task on the 1 TFLOPS device.
  EXPECT_DOUBLE_EQ(metrics->devices[0].current_load, 0.5);
  EXPECT_NE(summary.log.find(R"(action="orchestrator_metrics" device_count=1 pending_tasks=1)"),
            std::string::npos);

  // A known path with the wrong method gets 405, and an unknown path gets 404.
  EXPECT_EQ(serve(router, request("GET", "/submit", "", std::nullopt, "")).response.status, 405u);
  EXPECT_EQ(serve(router, request("GET", "/nope", "", std::nullopt, "")).response.status, 404u);
}

// Ids come from callers: one that holds blanks, quotes or control characters stays one quoted
// value, so it cannot add a field to the audit line or start a line of its own.
TEST(OrchestratorRoutes, ForgedIdsStayOneFieldOfTheAuditLine) {
  auto router = routes(make_state(std::nullopt));
  const std::string task =
      R"({"id":"t9 action=\"orchestrator_auth_fail\" token_present=false","est_flops":2e12,)"
      R"("est_bytes":0,"latency_class":"low"})";
  const std::string device =
      R"({"id":"gpu\n0","kind":"gpu","peak_flops_tflops":1,"mem_gb":80,"power_watts_idle":50,)"
      R"("power_watts_max":300,"current_load":0})";
  // An id with blanks or quotes is wrapped in quotes with its inner quotes escaped, so the fake
  // action text stays inside task's value. Plain ids such as t1 stay unquoted.
  const char* forged_task = R"(task="t9 action=\"orchestrator_auth_fail\" token_present=false")";

  auto queued = serve(router, request("POST", "/submit", task));
  EXPECT_NE(queued.log.find(std::string(R"(audit: action="orchestrator_task_queued" )") +
                            forged_task + " queue_len=1\n"),
            std::string::npos)
      << queued.log;
  auto registered = serve(router, request("POST", "/register", device));
  // The newline in the device id appears as a backslash-n inside quotes, and the line ends with
  // the single real newline after devices_total.
  EXPECT_NE(registered.log.find(
                R"(audit: action="orchestrator_heartbeat" device="gpu\n0" devices_total=1)"
                "\n"),
            std::string::npos)
      << registered.log;
  auto assigned = serve(router, request("POST", "/submit", task));
  EXPECT_NE(assigned.log.find(std::string(R"(audit: action="orchestrator_task_assigned" )") +
                              forged_task + R"( device="gpu\n0")" + "\n"),
            std::string::npos)
      << assigned.log;
}

// Where the agent mounts these routes: on a loopback listener always (its token, when set,
// still guards them); on any other only with allow_public and a token, else they are withheld
// and the warning says what is missing.
TEST(OrchestratorMount, ALoopbackListenerMountsTheRoutesAnyOtherNeedsAllowPublicAndAToken) {
  struct Case {
    bool loopback, allow_public;
    std::optional<std::string> token;
    bool mounted;
    // A null warning means the routes must be mounted, so no "disabled" warning may appear.
    const char* warning;  // what the withheld routes' warning asks for
  };
  const Case cases[] = {
      {true, false, std::nullopt, true, nullptr},
      {true, true, std::nullopt, true, nullptr},
      {true, false, "t", true, nullptr},
      {false, false, "t", false, "set orchestrator.allow_public=true"},
      {false, true, std::nullopt, false, "set orchestrator.token"},
      {false, true, "t", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "loopback " << c.loopback << ", allow_public "
                                    << c.allow_public << ", token " << c.token.has_value());
    // The same health flag is shared by the HttpState and the StatusState built from it.
    auto healthy = std::make_shared<std::atomic<bool>>(true);
    api::HttpState state{c.token,
                         api::OrchestratorApp{[](std::optional<std::string> token) {
                           return routes(make_state(std::move(token)));
                         }},
                         agent_core::metrics::MetricsRegistry::create().value(),
                         healthy,
                         agent_core::status::StatusState::create(healthy),
                         nullptr,
                         c.allow_public,
                         c.loopback};
    korven_test::install_test_logger(agent_core::LogLevel::Debug);
    // The capture surrounds build_router, because the withheld-routes warning is logged while the
    // router is built.
    testing::internal::CaptureStdout();
    const http::Router router = api::build_router(std::move(state));
    const std::string log = testing::internal::GetCapturedStdout();
    auto served =
        serve(router, request("GET", "/orchestrator/metrics", "",
                              c.token ? std::optional("Bearer " + *c.token) : std::nullopt, ""));
    EXPECT_EQ(served.response.status, c.mounted ? 200u : 404u);
    if (c.warning) {
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("Orchestrator routes are disabled"), std::string::npos) << log;
    }
  }
}
