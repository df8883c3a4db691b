// Calls into the GPU library that do not return, made to block in the stand-in as a GPU off the
// bus or a wedged driver would: the collection fails by the call's name, the later ones are
// refused at once while it is out, one worker waits in the library, and once the call returns
// the collector reads again, with nothing of the late answer used and no gap integrated.
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "support/fixture_tree.hpp"
#include "support/gpu_fixture.hpp"
#include "support/stuck_file.hpp"

namespace {

using agent_core::collectors::GpuOptions;
using gpu_fixture::dev;
using gpu_fixture::eventually;
namespace nv = agent_core::nvml;

const std::string kRefused = "an earlier call into the GPU library has not returned";

std::string no_answer(const std::string& function) {
  return "calling " + function + ": no answer within 1000 ms";
}

class GpuCalls : public gpu_fixture::GpuTest {
 protected:
  void TearDown() override {
    // No thread of this test may stay in the library: a late return would count in the next.
    if (stuck_mig) stuck_mig->release();
    fake.reset();
    if (collector) {
      EXPECT_TRUE(eventually([&] { return collector->unfinished_calls() == 0; }));
      collector.reset();
    }
    fake.set("fail.nvmlEventSetWait_v2", nv::kErrorUnknown);  // ends an event worker
    EXPECT_TRUE(eventually([&] { return fake.live_handles() == 0; }));
  }

  std::string failure() {
    auto outcome = collector->collect_now(registry);
    return outcome.ok() ? "success" : outcome.error().render();
  }

  // Makes the collector with its MIG view on and that view's library a FIFO, whose open does
  // not return until `stuck_mig` is released: the first collection fails naming the open.
  void make_with_stuck_mig_open() {
    stuck_mig.emplace(mig_library);
    GpuOptions mig;
    mig.enable_gpu_mig = true;
    make(mig, {}, nv::LibraryPaths{fake.path(), mig_library});
    EXPECT_EQ(failure(), "opening " + mig_library + ": no answer within 1000 ms");
  }

  korven_test::FixtureTree mig_tree;
  const std::string mig_library = mig_tree.path("libmig.so.1");
  std::optional<korven_test::StuckFile> stuck_mig;
};

TEST_F(GpuCalls, AStuckCallFailsByNameAndTheNextCollectionsAreRefusedUntilItReturns) {
  GpuOptions mig;
  mig.enable_gpu_mig = true;
  GpuOptions events;
  events.enable_gpu_events = true;
  struct Case {
    const char* function;
    GpuOptions options;
  };
  const std::vector<Case> cases = {
      {"nvmlDeviceGetCount_v2", {}},  {"nvmlDeviceGetHandleByIndex_v2", {}},
      {"nvmlDeviceGetUUID", {}},      {"nvmlDeviceGetPowerUsage", {}},
      {"nvmlDeviceGetMigMode", mig},  {"nvmlEventSetWait_v2", events},
      {"nvmlDeviceGetPcieSpeed", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    fake.reset();
    fake.script("device_count=2\ngpu.0.power_mw=250000\ngpu.0.pcie_tx=1");
    registry = agent_core::metrics::MetricsRegistry::create().value();
    if (c.options.enable_gpu_events) {
      // The event worker ends at its first wait, so that only the collection's own set waits.
      fake.fail("nvmlEventSetWait_v2", nv::kErrorUnknown);
      make(c.options);
      ASSERT_TRUE(eventually(
          [&] { return fake.calls("nvmlEventSetWait_v2") > 0 && fake.live_handles() == 1; }));
      fake.fail("nvmlEventSetWait_v2", 0);
    } else {
      make(c.options);
    }
    collect();
    clock->advance_ms(1000);
    collect();  // the PCIe speed is read from the second visit on
    ASSERT_EQ(gpus().at(0).power_watts, 250);

    fake.block(c.function);
    fake.set("gpu.0.power_mw", 999000);
    clock->advance_ms(1000);
    EXPECT_EQ(failure(), no_answer(c.function));
    // While it is out, one worker waits in the library and every collection is refused at once
    // at its first call.
    ASSERT_TRUE(eventually([&] { return fake.held(c.function) == 1; }));
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(failure(), "calling nvmlDeviceGetCount_v2: " + kRefused);
      EXPECT_EQ(collector->unfinished_calls(), 1u);
      EXPECT_EQ(fake.held(c.function), 1u);
    }

    fake.release(c.function);
    ASSERT_TRUE(eventually([&] { return collector->unfinished_calls() == 0; }));
    // The job that came back late wrote nothing: the status is still the last collection's.
    EXPECT_EQ(gpus().at(0).power_watts, 250);
    collect();
    EXPECT_EQ(gpus().at(0).power_watts, 999);
    EXPECT_EQ(gpus().size(), 2u);
  }
}

TEST_F(GpuCalls, AStartThatHasNotReturnedDoesNotHoldTheCreationAndIsTakenUpWhenItReturns) {
  fake.set("device_count", 1);
  fake.block("nvmlInit_v2");
  make();
  EXPECT_FALSE(warning.has_value());
  EXPECT_FALSE(collector->has_library());
  EXPECT_EQ(failure(), no_answer("nvmlInit_v2"));
  ASSERT_TRUE(eventually([&] { return fake.held("nvmlInit_v2") == 1; }));
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(failure(), "calling nvmlInit_v2: it has not returned");
    EXPECT_EQ(collector->unfinished_calls(), 1u);
    EXPECT_EQ(fake.held("nvmlInit_v2"), 1u);
  }
  EXPECT_TRUE(gpus().empty());

  fake.release("nvmlInit_v2");
  ASSERT_TRUE(eventually([&] { return collector->has_library(); }));
  collect();
  EXPECT_EQ(gpus().size(), 1u);
  EXPECT_EQ(fake.init_total(), 1u);
}

TEST_F(GpuCalls, AStartThatFailsLateTurnsTheCollectorInertWithItsWarning) {
  fake.set("device_count", 1);
  fake.fail("nvmlInit_v2", nv::kErrorDriverNotLoaded);
  fake.block("nvmlInit_v2");
  make();
  EXPECT_FALSE(warning.has_value());
  EXPECT_EQ(failure(), no_answer("nvmlInit_v2"));
  fake.release("nvmlInit_v2");
  ASSERT_TRUE(eventually([&] { return collector->unfinished_calls() == 0; }));

  // Told once, as a start that failed at once is, and counted as disabled.
  for (int round = 0; round < 2; ++round) collect();
  EXPECT_EQ(
      gpu_fixture::sample(registry, "korven_agent_collector_disabled", {{"collector", "gpu"}}), 1);
  EXPECT_FALSE(collector->has_library());
  EXPECT_EQ(fake.calls("nvmlDeviceGetCount_v2"), 0u);
  EXPECT_TRUE(gpus().empty());
}

TEST_F(GpuCalls, AShutdownThatDoesNotReturnDoesNotHoldTheCollectorsEnd) {
  fake.set("device_count", 1);
  make();
  collect();
  fake.block("nvmlShutdown");
  collector.reset();  // waits for the release at most its deadline
  EXPECT_TRUE(eventually([&] { return fake.held("nvmlShutdown") == 1; }));
  EXPECT_EQ(fake.live_handles(), 1);
  fake.release("nvmlShutdown");
  EXPECT_TRUE(eventually([&] { return fake.live_handles() == 0; }));
  EXPECT_EQ(fake.shutdown_total(), 1u);
}

// The collector goes while a call is out: the call's job keeps what it needs, and the library is
// shut down once, by whoever lets it go last.
TEST_F(GpuCalls, TheCollectorCanGoWhileACallIsOut) {
  fake.set("device_count", 1);
  make();
  fake.block("nvmlDeviceGetTemperature");
  EXPECT_EQ(failure(), no_answer("nvmlDeviceGetTemperature"));
  collector.reset();
  EXPECT_EQ(fake.live_handles(), 1);
  fake.release("nvmlDeviceGetTemperature");
  EXPECT_TRUE(eventually([&] { return fake.live_handles() == 0; }));
  EXPECT_EQ(fake.shutdown_total(), 1u);
  EXPECT_EQ(fake.calls("nvmlDeviceGetPowerUsage"), 0u);  // nothing after the late return
}

// The MIG view opens the library anew at each collection. An open that does not return (its file
// on a mount that does not answer, a FIFO here) holds the library as any call does: the
// collection fails naming it, and the later ones are refused at their first call, sending no
// other thread into the library, until it returns.
TEST_F(GpuCalls, AMigOpenThatDoesNotReturnHoldsTheLibraryLikeAnyCall) {
  fake.script("device_count=1\ngpu.0.power_mw=250000\ngpu.0.mig_mode=1");
  make_with_stuck_mig_open();
  const auto counted = fake.calls("nvmlDeviceGetCount_v2");
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(failure(), "calling nvmlDeviceGetCount_v2: " + kRefused);
    EXPECT_EQ(collector->unfinished_calls(), 1u);
  }
  EXPECT_EQ(fake.calls("nvmlDeviceGetCount_v2"), counted);

  // Once it has returned (here with no library: the FIFO's end), the GPUs are read again, without
  // a MIG view.
  stuck_mig->release();
  ASSERT_TRUE(eventually([&] { return collector->unfinished_calls() == 0; }));
  collect();
  ASSERT_EQ(gpus().size(), 1u);
  EXPECT_EQ(gpus().at(0).power_watts, 250);
  EXPECT_FALSE(gpus().at(0).mig_tree.has_value());
}

// The collector goes while the MIG view's open is stuck in the loader, which holds the lock a
// thread's start waits on: its end starts no worker, and the library is shut down once the open
// returns.
TEST_F(GpuCalls, TheCollectorGoesWhileAMigOpenIsStuck) {
  // The thread that lets the collector go is started before the open: one started after it
  // would wait for the loader itself.
  std::promise<void> go;
  std::promise<void> gone;
  auto gone_future = gone.get_future();
  std::thread ender([&] {
    go.get_future().wait();
    collector.reset();
    gone.set_value();
  });
  fake.script("device_count=1\ngpu.0.mig_mode=1");
  make_with_stuck_mig_open();
  go.set_value();
  const bool ended = gone_future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  stuck_mig->release();  // lets a thread start that waited for the loader, should one have
  ender.join();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(eventually([&] { return fake.live_handles() == 0; }));
  EXPECT_EQ(fake.shutdown_total(), 1u);
}

// Energy and PCIe bytes integrate only between the readings of two collections in a row: the
// collections a stuck call failed or refused leave a gap that is not charged at all.
TEST_F(GpuCalls, TheGapOfAStuckCallIsNotIntegrated) {
  fake.script("device_count=1\ngpu.0.power_mw=300000\ngpu.0.pcie_tx=1000");
  make();
  auto energy = [&] { return value("korven_gpu_energy_joules_total", dev("GPU-fake-0", "0")); };
  auto tx = [&] { return value("korven_gpu_pcie_tx_bytes_total", dev("GPU-fake-0", "0")); };
  const double interval_tx = 1000.0 * 1024 * 5;
  collect();
  clock->advance_ms(5000);
  collect();
  ASSERT_EQ(energy(), 1500);
  ASSERT_EQ(tx(), interval_tx);

  fake.block("nvmlDeviceGetFanSpeed_v2");  // after the power reading, before the PCIe one
  clock->advance_ms(5000);
  EXPECT_EQ(failure(), no_answer("nvmlDeviceGetFanSpeed_v2"));
  EXPECT_EQ(energy(), 3000);  // read in time, before the call that did not return
  for (int round = 0; round < 4; ++round) {
    clock->advance_ms(5000);
    EXPECT_NE(failure(), "success");
  }
  fake.release("nvmlDeviceGetFanSpeed_v2");
  ASSERT_TRUE(eventually([&] { return collector->unfinished_calls() == 0; }));

  clock->advance_ms(5000);
  collect();  // 25 s after the last readings: nothing for them
  EXPECT_EQ(energy(), 3000);
  EXPECT_EQ(tx(), interval_tx);
  clock->advance_ms(5000);
  collect();
  EXPECT_EQ(energy(), 4500);
  EXPECT_EQ(tx(), 2 * interval_tx);
}

}  // namespace
