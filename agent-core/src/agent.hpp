#pragma once
// The daemon's top-level object: built once from the effective configuration by
// Agent::create, then consumed by Agent::run, which serves until Ctrl-C (or SIGTERM) or
// until one of its tasks ends.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/events.hpp"
#include "api/routes.hpp"
#include "base/clock.hpp"
#include "base/env_lookup.hpp"
#include "base/result.hpp"
#include "collection_task.hpp"
#include "collectors/collector.hpp"
#include "config/config.hpp"
#include "metrics/registry.hpp"
#include "status/state.hpp"
#include "sys/command_runner.hpp"
#include "sys/host_paths.hpp"
#include "sys/mounts.hpp"

namespace agent_core::http {
class Listener;
}
namespace agent_core::runtime {
class BlockingPool;
class HostReads;
}  // namespace agent_core::runtime
namespace agent_core::tsdb {
class LocalTsdb;
}

namespace agent_core {

// Starts the orchestrator of an enabled section on `executor` and returns how to build its
// routes. The orchestrator builds on this library, so the executable passes it in.
using OrchestratorStarter = std::function<api::OrchestratorApp(
    const config::OrchestratorConfig& section, boost::asio::any_io_executor executor)>;

// What the agent reads from and runs on. Production takes the defaults and passes the pool and
// the orchestrator starter; tests pass fixture roots, a manual clock and shorter periods. None
// of this is user-visible configuration.
struct AgentDeps {
  ClockPtr clock;                                  // null: the system clock
  sys::HostPaths paths;                            // /proc and /sys
  std::shared_ptr<sys::CommandRunner> commands;    // null: the real process runner
  EnvLookup env;                                   // empty: the process environment
  runtime::BlockingPool* blocking = nullptr;       // required by run(); without it jobs run inline
  std::shared_ptr<runtime::HostReads> host_reads;  // null: one for each collector, usual deadline
  // Where each HTTP connection runs; empty: on the agent's own executor.
  std::function<boost::asio::any_io_executor()> connection_executor;
  sys::SpaceProbe space_probe;                  // empty: statvfs on each mounted disk
  std::string gpu_library = "libnvidia-ml.so";  // the GPU management library
  std::string gpu_mig_library = "libnvidia-ml.so.1";
  std::optional<double> clock_ticks_per_second;  // null: sysconf(_SC_CLK_TCK), else 100
  api::EventStreamOptions events;                // "/events" every 5 s, keep-alive after 15 s
  OrchestratorStarter start_orchestrator;        // required by run() for an enabled section
  std::chrono::milliseconds pruner_period{std::chrono::seconds(60)};
  // Called with the bound port once the run step waits for its end (tests bind port 0).
  std::function<void(uint16_t port)> on_listening;
  // Called where the run step takes its stop signals (before the port opens); the awaitable it
  // returns ends when a stop is asked for. Empty: the run step takes SIGINT and SIGTERM for
  // itself, until it ends; the executable keeps them until its run time has ended, so that a
  // second Ctrl-C while it ends does not find the signal's default action.
  std::function<boost::asio::awaitable<void>()> interrupted;
};

// The label of the per-agent efficiency gauges: managed_node_id when set (even empty), else
// "local".
std::string agent_label(const config::AgentConfig& config);

class Agent {
 public:
  // Builds the registry, the health flag, the status record, the enabled collectors in their
  // fixed order, the local store when enabled, and the start-up gauges. Fails only when the
  // registry cannot be created; every other problem is logged and construction goes on.
  static Result<Agent> create(config::AgentConfig config, AgentDeps deps = {});

  // Runs the agent until it stops: success on Ctrl-C or SIGTERM (after the store's flush) or
  // when a task returns; "starting HTTP server" when the listen address cannot be bound;
  // "HTTP server failed" over the listener's error when the server ends on one (logged, after
  // the store's flush); "collection task panicked: ..." / "http server task panicked: ..." on
  // an abnormal end.
  boost::asio::awaitable<Result<void>> run() &&;

  // The pieces of a run without its bind or signals, for in-process tests: the collection
  // task over the agent's collectors and the HTTP state over its handles, for the listener the
  // caller bound (as the run step's, it tells a loopback listener by the address bound).
  struct Parts {
    std::shared_ptr<CollectionTask> collection;
    api::HttpState http;
  };
  Parts into_parts(const http::Listener& bound) &&;

  const config::AgentConfig& config() const { return config_; }
  const std::vector<std::unique_ptr<collectors::Collector>>& collectors() const {
    return collectors_;
  }
  const metrics::MetricsRegistry& metrics() const { return metrics_; }
  const std::shared_ptr<std::atomic<bool>>& healthy() const { return healthy_; }
  const status::StatusState& status() const { return status_; }
  const std::shared_ptr<tsdb::LocalTsdb>& tsdb() const { return tsdb_; }

 private:
  Agent(config::AgentConfig config, std::vector<std::unique_ptr<collectors::Collector>> collectors,
        metrics::MetricsRegistry metrics, std::shared_ptr<std::atomic<bool>> healthy,
        status::StatusState status, std::shared_ptr<tsdb::LocalTsdb> tsdb, AgentDeps deps);
  static boost::asio::awaitable<Result<void>> run_agent(Agent agent);
  CollectionInputs collection_inputs();
  api::HttpState http_state(std::optional<api::OrchestratorApp> orchestrator,
                            const http::Listener& bound) const;

  config::AgentConfig config_;
  std::vector<std::unique_ptr<collectors::Collector>> collectors_;
  metrics::MetricsRegistry metrics_;
  std::shared_ptr<std::atomic<bool>> healthy_;
  status::StatusState status_;
  std::shared_ptr<tsdb::LocalTsdb> tsdb_;
  AgentDeps deps_;
};

}  // namespace agent_core
