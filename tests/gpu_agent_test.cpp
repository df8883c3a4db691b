// The GPU collector inside the agent: its construction row and one collection tick.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent.hpp"
#include "collection_task.hpp"
#include "config/config.hpp"
#include "support/gpu_fixture.hpp"

namespace {

namespace nv = agent_core::nvml;
using gpu_fixture::GpuTest;

// Runs one tick on a private io_context: co_spawn with use_future hands back a future, run()
// returns once the coroutine finishes, and get() rethrows whatever the tick threw.
void tick(agent_core::CollectionTask& task) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, task.tick(), boost::asio::use_future);
  io.run();
  done.get();
}

// The first tick over two devices fills the status and leaves health true. A failing device count
// on the next tick must clear health and record one error under the collector "gpu" with the
// library's message. It must also count one in the errors total and keep the two GPUs already
// listed.
TEST_F(GpuTest, FailingCountIsRecordedAndClearsHealth) {
  fake.set("device_count", 2);
  auto healthy = std::make_shared<std::atomic<bool>>(true);
  status = agent_core::status::StatusState::create(healthy);
  make();
  auto list = std::make_shared<agent_core::CollectorList>();
  list->collectors.push_back(std::move(collector));
  agent_core::CollectionTask task(agent_core::CollectionInputs{.collectors = list,
                                                               .metrics = registry,
                                                               .status = status,
                                                               .healthy = healthy,
                                                               .clock = clock});
  tick(task);
  ASSERT_EQ(status.snapshot().gpus.size(), 2u);
  EXPECT_TRUE(healthy->load());

  fake.fail("nvmlDeviceGetCount_v2", nv::kErrorUnknown);
  tick(task);
  auto snapshot = status.snapshot();
  EXPECT_FALSE(healthy->load());
  EXPECT_EQ(snapshot.gpus.size(), 2u);  // the previous list stays
  ASSERT_FALSE(snapshot.last_errors.empty());
  EXPECT_EQ(snapshot.last_errors.back().collector, "gpu");
  EXPECT_EQ(snapshot.last_errors.back().message, "Unknown Error");
  EXPECT_EQ(gpu_fixture::sample(registry, "korven_agent_errors_total", {{"collector", "gpu"}}), 1);
}

// Every other collector is switched off, so only the GPU one is at issue. When init fails, the
// agent is still created and the GPU collector shows as disabled, with value 1.
TEST_F(GpuTest, AgentAddsTheGpuCollectorEvenWhenDisabled) {
  fake.fail("nvmlInit_v2", nv::kErrorDriverNotLoaded);
  agent_core::config::AgentConfig config = agent_core::config::AgentConfig::defaults();
  config.enable_cpu = config.enable_memory = config.enable_disk = config.enable_network = false;
  config.enable_power = config.enable_app = config.enable_local_tsdb = false;
  agent_core::AgentDeps deps;
  deps.clock = clock;
  deps.gpu_library = fake.path();
  deps.gpu_mig_library = fake.path();
  auto agent = agent_core::Agent::create(config, deps);
  ASSERT_TRUE(agent.ok()) << agent.error().render();
  EXPECT_EQ(gpu_fixture::sample(agent->metrics(), "korven_agent_collector_disabled",
                                {{"collector", "gpu"}}),
            1);

  // A code of 0 clears the scripted failure, so a second agent built from the same configuration
  // starts the library and reports the collector as enabled, with value 0.
  fake.fail("nvmlInit_v2", 0);
  auto working = agent_core::Agent::create(config, deps);
  ASSERT_TRUE(working.ok());
  EXPECT_EQ(gpu_fixture::sample(working->metrics(), "korven_agent_collector_disabled",
                                {{"collector", "gpu"}}),
            0);
}

}  // namespace
