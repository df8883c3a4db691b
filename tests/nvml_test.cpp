// The run-time loader of the GPU library, against the stand-in library.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>

#include "fake_nvml/control.hpp"
#include "nvml/library.hpp"

namespace {

namespace nv = agent_core::nvml;

std::string fake_path(const char* file = fake_nvml::kLibraryFile) {
  return std::string(KORVEN_FAKE_NVML_DIR) + "/" + file;
}

class NvmlLoader : public ::testing::Test {
 protected:
  void SetUp() override { fake.reset(); }
  fake_nvml::Control fake{fake_path()};
};

TEST_F(NvmlLoader, StartsCallsAndShutsDownOncePerHandle) {
  fake.set("device_count", 3);
  {
    auto a = nv::Handle::init(fake.path());
    auto b = nv::Handle::init(fake.path());
    ASSERT_TRUE(a.ok()) << a.error().message();
    ASSERT_TRUE(b.ok());
    unsigned count = 0;
    EXPECT_EQ((*a)->nvmlDeviceGetCount_v2(&count), nv::kSuccess);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(fake.live_handles(), 2);
  }
  EXPECT_EQ(fake.init_total(), 2u);
  EXPECT_EQ(fake.shutdown_total(), 2u);
  EXPECT_EQ(fake.live_handles(), 0);
}

// Threads the library starts during its start inherit the starting thread's mask, and only one
// thread of the process may take the stop signals, so the start runs with them held back and the
// caller's mask is as it was afterwards.
TEST_F(NvmlLoader, StartsWithTheStopSignalsHeldBackAndGivesTheMaskBack) {
  sigset_t open_mask, before, after;
  sigemptyset(&open_mask);
  sigaddset(&open_mask, SIGINT);
  sigaddset(&open_mask, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &open_mask, &before), 0);
  {
    auto h = nv::Handle::init(fake.path());
    ASSERT_TRUE(h.ok()) << h.error().message();
  }
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, &after), 0);
  EXPECT_EQ(fake.init_total(), 1u);
  EXPECT_EQ(fake.inits_with_stop_signals_open(), 0u);
  EXPECT_EQ(sigismember(&after, SIGINT), 0);
  EXPECT_EQ(sigismember(&after, SIGTERM), 0);
}

TEST_F(NvmlLoader, InitialisationFailures) {
  auto missing = nv::Handle::init(fake_path("libno-such-library.so"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("libno-such-library.so"), std::string::npos)
      << missing.error().message();

  fake.fail("nvmlInit_v2", nv::kErrorDriverNotLoaded);
  auto refused = nv::Handle::init(fake.path());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Driver Not Loaded");
  // A refused start is not shut down.
  EXPECT_EQ(fake.shutdown_total(), 0u);
}

TEST_F(NvmlLoader, MissingFunctionFailsOnlyItsOwnCall) {
  fake_nvml::Control minimal(fake_path(fake_nvml::kMinimalLibraryFile));
  minimal.reset();
  minimal.set("device_count", 1);
  {
    auto h = nv::Handle::init(minimal.path());
    ASSERT_TRUE(h.ok()) << h.error().message();
    unsigned count = 0;
    nvmlDevice_t dev = nullptr;
    EXPECT_EQ((*h)->nvmlDeviceGetCount_v2(&count), nv::kSuccess);
    EXPECT_EQ((*h)->nvmlDeviceGetHandleByIndex_v2(0u, &dev), nv::kSuccess);
    unsigned temp = 0;
    EXPECT_EQ((*h)->nvmlDeviceGetTemperature(dev, nv::kTemperatureGpu, &temp),
              nv::kErrorFunctionNotFound);
    nvmlPciInfo_t pci{};
    EXPECT_EQ((*h)->nvmlDeviceGetPciInfo_v3(dev, &pci), nv::kErrorFunctionNotFound);
  }
  EXPECT_EQ(minimal.shutdown_total(), 1u);
}

TEST_F(NvmlLoader, MigLibraryNeedsAllItsFunctions) {
  EXPECT_TRUE(nv::MigLibrary::open(fake.path()).ok());
  auto incomplete = nv::MigLibrary::open(fake_path(fake_nvml::kMinimalLibraryFile));
  ASSERT_FALSE(incomplete.ok());
  EXPECT_NE(incomplete.error().message().find("nvmlDeviceGetMigMode"), std::string::npos);
  EXPECT_FALSE(nv::MigLibrary::open(fake_path("libno-such-library.so.1")).ok());
}

TEST(NvmlText, ReadsUpToFirstZeroAndNeverPastTheBuffer) {
  const char with_zero[8] = {'G', 'P', 'U', 0, 'x', 'y', 'z', 0};
  EXPECT_EQ(nv::text_from_buffer(with_zero, sizeof with_zero), "GPU");
  const char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(nv::text_from_buffer(full, sizeof full), "abcd");
}

}  // namespace
