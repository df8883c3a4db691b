#include "agent.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent_store.hpp"
#include "api/export_slots.hpp"
#include "base/logging.hpp"
#include "collectors/app.hpp"
#include "collectors/cpu.hpp"
#include "collectors/disk.hpp"
#include "collectors/gpu.hpp"
#include "collectors/memory.hpp"
#include "collectors/network.hpp"
#include "collectors/numa.hpp"
#include "collectors/power.hpp"
#include "http/server.hpp"
#include "runtime/blocking.hpp"
#include "runtime/heap_trim.hpp"
#include "runtime/host_reads.hpp"
#include "runtime/stop_signal_wait.hpp"
#include "runtime/task.hpp"
#include "sys/sysinfo.hpp"
#include "text/format.hpp"
#include "tsdb/store.hpp"
#include "tsdb/tasks.hpp"

namespace agent_core {

namespace {

constexpr std::string_view kTarget = "agent_core";
constexpr std::string_view kBuildVersion = "0.1.0";
constexpr std::string_view kBuildCommit = "unknown";

using CollectorPtr = std::unique_ptr<collectors::Collector>;

// The keys of the configuration that the GPU collector reads.
collectors::GpuOptions gpu_options(const config::AgentConfig& config) {
  collectors::GpuOptions o;
  o.enable_gpu_mig = config.enable_gpu_mig;
  o.enable_gpu_events = config.enable_gpu_events;
  o.enable_gpu_amd = config.enable_gpu_amd;
  o.k8s_mode = config.k8s_mode;
  o.gpu_visible_devices = config.gpu_visible_devices;
  o.mig_config_devices = config.mig_config_devices;
  return o;
}

// What a row's constructor gets: the configuration, the seams and its own status copy.
struct RowContext {
  const config::AgentConfig& config;
  const AgentDeps& deps;
  const status::StatusState& status;
  const std::string& agent_label;
  collectors::CollectorEnv env;
};

// One row of the construction table. `build` appends the row's collectors and may return a
// warning (the collector is then still appended but counted as disabled).
struct CollectorRow {
  bool config::AgentConfig::*enabled;
  std::string_view info_line;  // empty: none
  std::vector<std::string_view> labels;
  std::function<std::optional<std::string>(RowContext&, std::vector<CollectorPtr>&)> build;
};

std::vector<CollectorRow> construction_table() {
  std::vector<CollectorRow> rows;
  rows.push_back(
      {&config::AgentConfig::enable_cpu,
       "CPU collector enabled",
       {"cpu", "numa"},
       [](RowContext& c, std::vector<CollectorPtr>& out) -> std::optional<std::string> {
         double ticks =
             c.deps.clock_ticks_per_second.value_or(sys::system_clock_ticks_per_second());
         out.push_back(std::make_unique<collectors::CpuCollector>(c.status, c.env, ticks));
         out.push_back(std::make_unique<collectors::NumaCollector>(c.env));
         return std::nullopt;
       }});
  rows.push_back({&config::AgentConfig::enable_memory,
                  "Memory collector enabled",
                  {"memory"},
                  [](RowContext& c, std::vector<CollectorPtr>& out) -> std::optional<std::string> {
                    out.push_back(std::make_unique<collectors::MemoryCollector>(c.status, c.env));
                    return std::nullopt;
                  }});
  rows.push_back(
      {&config::AgentConfig::enable_disk,
       "Disk collector enabled",
       {"disk"},
       [](RowContext& c, std::vector<CollectorPtr>& out) -> std::optional<std::string> {
         out.push_back(std::make_unique<collectors::DiskCollector>(
             c.status, c.env, c.deps.space_probe ? c.deps.space_probe : sys::statvfs_probe()));
         return std::nullopt;
       }});
  rows.push_back({&config::AgentConfig::enable_network,
                  "Network collector enabled",
                  {"network"},
                  [](RowContext& c, std::vector<CollectorPtr>& out) -> std::optional<std::string> {
                    out.push_back(std::make_unique<collectors::NetworkCollector>(c.status, c.env));
                    return std::nullopt;
                  }});
  // The GPU row has no info line: a failed library start is its warning instead.
  rows.push_back({&config::AgentConfig::enable_gpu,
                  "",
                  {"gpu"},
                  [](RowContext& c, std::vector<CollectorPtr>& out) -> std::optional<std::string> {
                    nvml::LibraryPaths paths{c.deps.gpu_library, c.deps.gpu_mig_library};
                    auto created = collectors::GpuCollector::create(gpu_options(c.config), c.status,
                                                                    c.env, std::move(paths));
                    out.push_back(std::move(created.collector));
                    return std::move(created.warning);
                  }});
  rows.push_back({&config::AgentConfig::enable_power,
                  "Power collector enabled",
                  {"power"},
                  [](RowContext& c, std::vector<CollectorPtr>& out) -> std::optional<std::string> {
                    out.push_back(std::make_unique<collectors::PowerCollector>(
                        c.status, c.env, c.config.node_power_envelope_watts));
                    return std::nullopt;
                  }});
  rows.push_back({&config::AgentConfig::enable_app,
                  "App collector enabled (url=",
                  {"app"},
                  [](RowContext& c, std::vector<CollectorPtr>& out) -> std::optional<std::string> {
                    out.push_back(std::make_unique<collectors::AppCollector>(
                        c.status, c.config.app_metrics_url, c.agent_label, c.env));
                    return std::nullopt;
                  }});
  return rows;
}

// The three ends the run step waits for, as distinct types so the first one can be told apart.
struct CollectionEnded {
  runtime::Joined<void> joined;
};
struct ServerEnded {
  runtime::Joined<Result<void>> joined;
};
struct Interrupted {};

boost::asio::awaitable<CollectionEnded> wait_collection(runtime::JoinHandle<void>& task) {
  CollectionEnded out;
  out.joined = co_await task.join();
  co_return out;
}
boost::asio::awaitable<ServerEnded> wait_server(runtime::JoinHandle<Result<void>>& task) {
  ServerEnded out;
  out.joined = co_await task.join();
  co_return out;
}
boost::asio::awaitable<Interrupted> wait_interrupt(boost::asio::awaitable<void> interrupted) {
  co_await std::move(interrupted);
  co_return Interrupted{};
}

// What a stop does before the run step ends: the store's open block flushed (a failed flush
// does not change the result) and the pruner stopped.
boost::asio::awaitable<void> end_as_at_a_stop(std::shared_ptr<tsdb::LocalTsdb> store,
                                              runtime::BlockingPool& pool,
                                              std::optional<runtime::JoinHandle<void>>& pruner) {
  if (store) {
    Result<void> flushed = co_await tsdb::flush_current_async(std::move(store), pool);
    (void)flushed;
  }
  if (pruner) pruner->abort();
}

// The seams every row's collectors share, once Agent::create has set the clock and the command
// runner; each row's host reads are its own.
collectors::CollectorEnv shared_collector_env(const AgentDeps& deps) {
  collectors::CollectorEnv env;
  env.paths = deps.paths;
  env.clock = deps.clock;
  env.blocking = deps.blocking;
  env.commands = deps.commands;
  env.env = deps.env ? deps.env : process_env();
  return env;
}

}  // namespace

std::string agent_label(const config::AgentConfig& config) {
  return config.managed_node_id ? *config.managed_node_id : std::string("local");
}

Agent::Agent(config::AgentConfig config, std::vector<CollectorPtr> collectors,
             metrics::MetricsRegistry metrics, std::shared_ptr<std::atomic<bool>> healthy,
             status::StatusState status, std::shared_ptr<tsdb::LocalTsdb> tsdb, AgentDeps deps)
    : config_(std::move(config)),
      collectors_(std::move(collectors)),
      metrics_(std::move(metrics)),
      healthy_(std::move(healthy)),
      status_(std::move(status)),
      tsdb_(std::move(tsdb)),
      deps_(std::move(deps)) {}

Result<Agent> Agent::create(config::AgentConfig config, AgentDeps deps) {
  Result<metrics::MetricsRegistry> registry = metrics::MetricsRegistry::create();
  if (!registry.ok()) return std::move(registry).error();
  metrics::MetricsRegistry metrics = std::move(registry.value());
  if (!deps.clock) deps.clock = system_clock();
  // Kept, so that the stop can end the children of runs still going.
  if (!deps.commands) deps.commands = sys::make_process_runner();
  auto healthy = std::make_shared<std::atomic<bool>>(true);
  status::StatusState status = status::StatusState::create(healthy);

  const std::string label = agent_label(config);
  std::vector<CollectorPtr> list;
  RowContext context{config, deps, status, label, shared_collector_env(deps)};
  for (CollectorRow& row : construction_table()) {
    const bool on = config.*row.enabled;
    std::optional<std::string> warning;
    if (on) {
      if (!row.info_line.empty()) {
        std::string line(row.info_line);
        if (row.enabled == &config::AgentConfig::enable_app)
          line += text::escape_for_log(config.app_metrics_url) + ")";
        logging::info(kTarget, line);
      }
      // Each row's collectors read on workers of their own: files stuck for one cannot hold
      // the workers another reads with.
      context.env.host_reads =
          deps.host_reads ? deps.host_reads : std::make_shared<runtime::HostReads>();
      warning = row.build(context, list);
      if (warning) logging::warn(kTarget, *warning);
    }
    const double disabled = (on && !warning) ? 0.0 : 1.0;
    for (std::string_view collector : row.labels)
      metrics.agent_collector_disabled.with({collector}).set(disabled);
  }

  std::shared_ptr<tsdb::LocalTsdb> store = open_agent_store(config);

  metrics.agent_running.set(1);
  metrics.agent_start_time_seconds.set(static_cast<double>(deps.clock->now_unix_ms() / 1000));
  metrics.agent_build_info.with({kBuildVersion, kBuildCommit}).set(1);
  metrics.ai_tokens_per_joule.with({label}).set(0);
  metrics.ai_tokens_per_watt.with({label}).set(0);
  metrics.ai_cost_per_million_tokens_usd.with({label}).set(0);
  metrics.ai_carbon_grams_per_token.with({label}).set(0);
  metrics.degradation_score.set(0);

  return Agent(std::move(config), std::move(list), std::move(metrics), std::move(healthy),
               std::move(status), std::move(store), std::move(deps));
}

CollectionInputs Agent::collection_inputs() {
  auto list = std::make_shared<CollectorList>();
  list->collectors = std::move(collectors_);
  CollectionInputs in{config_.scrape_interval.to_nanos_saturating(),
                      std::move(list),
                      metrics_,
                      status_,
                      healthy_,
                      tsdb_,
                      deps_.clock,
                      deps_.blocking};
  return in;
}

api::HttpState Agent::http_state(std::optional<api::OrchestratorApp> orchestrator,
                                 const http::Listener& bound) const {
  // Both of the orchestrator's rules take a loopback listener by the address it bound, whatever
  // name the configuration gave it.
  api::HttpState state{
      std::nullopt, std::move(orchestrator), metrics_,       healthy_,    status_, tsdb_,
      false,        bound.loopback(),        deps_.blocking, deps_.events};
  state.exports = api::ExportSlots::create(api::kExportSlots, api::kExportSlotWait);
  if (config_.orchestrator) {
    state.orchestrator_token = config_.orchestrator->token;
    state.orchestrator_allow_public = config_.orchestrator->allow_public;
  }
  return state;
}

Agent::Parts Agent::into_parts(const http::Listener& bound) && {
  Parts parts{std::make_shared<CollectionTask>(collection_inputs()),
              http_state(std::nullopt, bound)};
  return parts;
}

boost::asio::awaitable<Result<void>> Agent::run() && {
  return run_agent(std::move(*this));
}

boost::asio::awaitable<Result<void>> Agent::run_agent(Agent agent) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  if (agent.deps_.blocking == nullptr) co_return Error("the agent needs a pool for blocking work");
  const bool orchestrator_on = agent.config_.orchestrator && agent.config_.orchestrator->enabled;
  if (orchestrator_on && !agent.deps_.start_orchestrator)
    co_return Error("the agent needs a way to start the orchestrator");
  runtime::BlockingPool& pool = *agent.deps_.blocking;

  // The pruner and the collection task start before the bind, so a bind error leaves them
  // running until the process ends.
  CollectionInputs inputs = agent.collection_inputs();
  std::optional<runtime::JoinHandle<void>> pruner;
  if (agent.tsdb_)
    pruner = tsdb::spawn_pruner(agent.tsdb_, executor, pool, agent.deps_.pruner_period,
                                agent.deps_.clock);
  auto collection = runtime::spawn(executor, "collection", run_collection_task(std::move(inputs)));

  std::optional<api::OrchestratorApp> orchestrator;
  if (orchestrator_on) {
    logging::info(kTarget, "Initializing KORVEN-Orchestrator...");
    orchestrator = agent.deps_.start_orchestrator(*agent.config_.orchestrator, executor);
  }

  // Interrupts are taken from here on, before the port opens, so that a client that sees the
  // port can also stop the agent cleanly; they are acted on at the wait below. SIGTERM counts
  // as Ctrl-C: a service manager stops the agent with it, and its default action would skip
  // the flush. A caller that takes them itself (to keep them past the run) is asked to here.
  std::optional<boost::asio::signal_set> signals;
  boost::asio::awaitable<void> interrupted = [&]() -> boost::asio::awaitable<void> {
    if (agent.deps_.interrupted) return agent.deps_.interrupted();
    return runtime::take_stop_signals(signals, executor);
  }();

  std::string address = agent.config_.listen_address;
  Result<http::Listener> bound = co_await http::Listener::bind(executor, std::move(address), pool);
  if (!bound.ok()) co_return std::move(bound).error().context("starting HTTP server");
  // Built once the address is bound: the orchestrator's routes depend on it.
  auto router = std::make_shared<const http::Router>(
      api::build_router(agent.http_state(std::move(orchestrator), *bound)));
  const uint16_t port = bound->port();
  logging::info("agent_core::http",
                "HTTP server listening on " + text::escape_for_log(agent.config_.listen_address));
  // The allocator keeps what many connections and streams took at their peak unless asked to
  // give it back: asked when they free it, done on the pool a second later, once a second at
  // most.
  // Owned here, so that nothing asks for a trim once the pool may be gone.
  auto heap_trim = runtime::HeapTrim::create(executor, pool, std::chrono::seconds(1));
  http::ServerOptions server_options;
  server_options.when_memory_freed = heap_trim->asker();
  server_options.connection_executor = agent.deps_.connection_executor;
  server_options.held_by_handlers = api::kExportSlots;  // one block file each
  auto server = runtime::spawn(executor, "http server",
                               http::serve(std::move(bound.value()), router, server_options));

  if (agent.deps_.on_listening) agent.deps_.on_listening(port);
  auto ended = co_await (wait_collection(collection) || wait_server(server) ||
                         wait_interrupt(std::move(interrupted)));
  // However the run ends, no child of a command still running outlives the agent.
  agent.deps_.commands->end_children();
  if (auto* c = std::get_if<CollectionEnded>(&ended)) {
    if (auto* failure = std::get_if<runtime::JoinError>(&c->joined))
      co_return Error("collection task panicked: " + failure->describe());
    co_return Ok();
  }
  if (auto* h = std::get_if<ServerEnded>(&ended)) {
    if (auto* failure = std::get_if<runtime::JoinError>(&h->joined))
      co_return Error("http server task panicked: " + failure->describe());
    Result<void>& served = std::get<Result<void>>(h->joined);
    if (served.ok()) co_return Ok();
    // The listener failed for good (after `ss -K` on it, accept answers EINVAL): nothing can
    // reach the agent any more. It ends as at a stop, but failing, so that a service manager
    // starts it again.
    logging::error("agent_core::http", "HTTP server failed: " + served.error().log_text());
    Error failed = std::move(served).error().context("HTTP server failed");
    co_await end_as_at_a_stop(agent.tsdb_, pool, pruner);
    co_return failed;
  }
  co_await end_as_at_a_stop(agent.tsdb_, pool, pruner);
  co_return Ok();
}

}  // namespace agent_core
