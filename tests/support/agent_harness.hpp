#pragma once
// The agent in process for tests: built on a temporary host root, a manual clock and an
// ephemeral loopback port. Collection ticks run on demand (`tick`), so what the registry and
// the status hold is exact and repeatable; the HTTP interface is served as in the daemon.
// `run` drives the whole run step instead (bind, tasks, Ctrl-C).
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent.hpp"
#include "base/clock.hpp"
#include "support/host_fixture.hpp"
#include "support/http_client.hpp"
#include "support/io_runner.hpp"

namespace korven_test {

// The disk space the harness's agent sees, whatever the host root holds: "/" has 100 GiB with
// 40 GiB free, "/data" 1 TiB with 768 GiB free; any other mount does not answer.
agent_core::sys::SpaceProbe fixed_space_probe();

class AgentHarness {
 public:
  // The configuration starts from the defaults with every collector switch off, the store off
  // and the listen address 127.0.0.1:0; `configure` changes it before the agent is built. The
  // host root is empty: load fixtures with host().load() first, or pass them in `fixtures`.
  // Nothing of the real host is asked: disk space comes from fixed_space_probe() and every
  // command (ipmitool) is reported as not found; `adjust` may replace either.
  explicit AgentHarness(std::function<void(agent_core::config::AgentConfig&)> configure = {},
                        std::vector<std::string> fixtures = {},
                        std::function<void(agent_core::AgentDeps&)> adjust = {});
  ~AgentHarness();

  HostFixture& host() { return host_; }
  agent_core::ManualClock& clock() { return *clock_; }
  IoRunner& io() { return io_; }
  // A directory for the store, removed with the harness.
  const std::string& scratch_dir() const { return scratch_; }

  // Builds the agent now (the constructor does not, so fixtures can be loaded first).
  agent_core::Agent& build();
  agent_core::Agent& agent();

  // Binds the listen address (127.0.0.1:0 unless configured), splits the built agent into its
  // collection task and its HTTP state for that listener, and serves the router on it.
  void serve();
  // One collection tick at the manual clock's time.
  void tick();
  uint16_t port() const { return port_; }
  HttpReply get(std::string_view target, std::string_view method = "GET");
  agent_core::CollectionTask& collection() { return *parts_->collection; }
  agent_core::api::HttpState& http_state() { return parts_->http; }

  // The whole run step on the io_context; returns once it listens (or has already ended).
  void run();
  // Waits for the run step's result.
  agent_core::Result<void> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  HostFixture host_;
  std::shared_ptr<agent_core::ManualClock> clock_;
  std::string scratch_;
  std::function<void(agent_core::config::AgentConfig&)> configure_;
  std::function<void(agent_core::AgentDeps&)> adjust_;
  IoRunner io_;
  std::optional<agent_core::Agent> agent_;
  std::optional<agent_core::Agent::Parts> parts_;
  uint16_t port_ = 0;
  std::shared_ptr<std::promise<uint16_t>> listening_ = std::make_shared<std::promise<uint16_t>>();
  std::shared_ptr<std::promise<agent_core::Result<void>>> result_;
  std::optional<std::future<agent_core::Result<void>>> result_future_;
};

}  // namespace korven_test
