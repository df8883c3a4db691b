/*
 * Runs the agent in process for tests, against a fixture host root, a manual clock, a fixed
 * disk-space probe and a command runner that finds nothing. build fills in the configuration and
 * dependencies and creates the agent. After that, serve binds a loopback listener, splits the
 * agent into parts and serves its router, so tick can drive collection by hand. run instead spawns
 * the agent's whole run step and blocks until it reports a port. The destructor stops the
 * io_context before it drops the agent state and deletes the scratch directory.
 */
#include "support/agent_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <future>
#include <random>
#include <stdexcept>

#include "http/server.hpp"

namespace korven_test {

namespace fs = std::filesystem;

namespace {

// Every program is missing, as on a node without ipmitool.
class MissingCommands final : public agent_core::sys::CommandRunner {
 public:
  agent_core::sys::CommandOutcome run(const std::vector<std::string>&,
                                      std::chrono::milliseconds) override {
    // Returns a default-constructed outcome for every argument list and timeout.
    return {};
  }
};

}  // namespace

agent_core::sys::SpaceProbe fixed_space_probe() {
  return [](const std::string& mount) -> std::optional<agent_core::sys::SpaceInfo> {
    // kGiB is 2^30 bytes; each SpaceInfo gives the total first, then the free space.
    constexpr uint64_t kGiB = uint64_t{1} << 30;
    if (mount == "/") return agent_core::sys::SpaceInfo{100 * kGiB, 40 * kGiB};
    if (mount == "/data") return agent_core::sys::SpaceInfo{1024 * kGiB, 768 * kGiB};
    return std::nullopt;
  };
}

AgentHarness::AgentHarness(std::function<void(agent_core::config::AgentConfig&)> configure,
                           std::vector<std::string> fixtures,
                           std::function<void(agent_core::AgentDeps&)> adjust)
    : clock_(std::make_shared<agent_core::ManualClock>(1'700'000'000'000, 5'000'000'000)),
      configure_(std::move(configure)),
      adjust_(std::move(adjust)) {
  std::random_device rd;
  // A random number from random_device names the scratch directory, so harnesses running at the
  // same time are unlikely to share one.
  scratch_ = (fs::temp_directory_path() / ("korven-harness-" + std::to_string(rd()))).string();
  fs::create_directories(scratch_);
  for (const auto& f : fixtures) host_.load(f);
}

AgentHarness::~AgentHarness() {
  // Stopping the io_context first keeps pending handlers from running while the parts and agent
  // are destroyed.
  io_.stop();
  parts_.reset();
  agent_.reset();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(scratch_, ec);
}

agent_core::Agent& AgentHarness::build() {
  agent_core::config::AgentConfig config = agent_core::config::AgentConfig::defaults();
  config.listen_address = "127.0.0.1:0";
  // The chained assignments switch every collector off; tests turn on what they need through
  // configure.
  config.enable_cpu = config.enable_memory = config.enable_disk = config.enable_network = false;
  config.enable_gpu = config.enable_power = config.enable_app = false;
  config.enable_local_tsdb = false;
  config.local_tsdb_path = scratch_ + "/tsdb";
  // configure runs after the harness defaults, so it can override any of them, the listen address
  // included.
  if (configure_) configure_(config);
  agent_core::AgentDeps deps;
  deps.clock = clock_;
  deps.paths = host_.paths();
  deps.blocking = &io_.pool();
  deps.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  deps.clock_ticks_per_second = 100.0;
  deps.commands = std::make_shared<MissingCommands>();
  deps.space_probe = fixed_space_probe();
  deps.gpu_library = scratch_ + "/no-such-gpu-library.so";
  deps.gpu_mig_library = deps.gpu_library;
  // adjust runs before on_listening is installed, so the harness's port callback always wins.
  if (adjust_) adjust_(deps);
  // Installed at build, so an agent built (and looked at) before run() still reports its port.
  deps.on_listening = [listening = listening_](uint16_t port) { listening->set_value(port); };
  auto created = agent_core::Agent::create(std::move(config), std::move(deps));
  if (!created.ok()) throw std::runtime_error(created.error().render());
  agent_.emplace(std::move(created.value()));
  return *agent_;
}

agent_core::Agent& AgentHarness::agent() {
  // The agent is built on first use, after any fixtures loaded through host().
  if (!agent_) build();
  return *agent_;
}

void AgentHarness::serve() {
  // io_.run blocks until the bind coroutine finishes; with port 0 the system picks the port, which
  // port_ then records.
  auto bound = io_.run(agent_core::http::Listener::bind(
      io_.executor(), agent().config().listen_address, io_.pool()));
  if (!bound.ok()) throw std::runtime_error(bound.error().render());
  port_ = bound->port();
  parts_.emplace(std::move(agent()).into_parts(bound.value()));
  auto router =
      std::make_shared<const agent_core::http::Router>(agent_core::api::build_router(parts_->http));
  boost::asio::co_spawn(io_.executor(),
                        agent_core::http::serve(std::move(bound.value()), router, {}),
                        boost::asio::detached);
}

void AgentHarness::tick() {
  if (!parts_) throw std::logic_error("serve() first");
  // Runs one collection tick to completion before returning.
  io_.run(parts_->collection->tick());
}

HttpReply AgentHarness::get(std::string_view target, std::string_view method) {
  return request(port_, method, target);
}

void AgentHarness::run() {
  auto listening = listening_;
  agent();
  // Each run makes a new result promise, and wait reads its future.
  result_ = std::make_shared<std::promise<agent_core::Result<void>>>();
  result_future_.emplace(result_->get_future());
  auto body = [](agent_core::Agent a, std::shared_ptr<std::promise<agent_core::Result<void>>> p,
                 std::shared_ptr<std::promise<uint16_t>> l) -> boost::asio::awaitable<void> {
    agent_core::Result<void> r = co_await std::move(a).run();
    try {
      // If on_listening already gave the port, the promise is satisfied and the future_error is
      // ignored; otherwise 0 unblocks run.
      l->set_value(0);  // ended before listening
    } catch (const std::future_error&) {
    }
    p->set_value(std::move(r));
  };
  auto fut = listening->get_future();
  // The agent is moved into the coroutine, so agent_ holds only a moved-from value and is reset.
  boost::asio::co_spawn(io_.executor(), body(std::move(*agent_), result_, listening),
                        boost::asio::detached);
  agent_.reset();
  // Waits up to 30 seconds; port_ becomes 0 if the run step ended before it listened.
  if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    throw std::runtime_error("the agent did not start listening");
  port_ = fut.get();
}

agent_core::Result<void> AgentHarness::wait(std::chrono::milliseconds timeout) {
  // Throws if the run step has not ended within the timeout; otherwise returns its result.
  if (result_future_->wait_for(timeout) != std::future_status::ready)
    throw std::runtime_error("the run step did not end");
  return result_future_->get();
}

}  // namespace korven_test
