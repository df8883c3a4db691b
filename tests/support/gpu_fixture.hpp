#pragma once
// A GPU collector wired to the stand-in library, a fresh registry, a status record and a
// manual clock, with lookups that tell an absent series from one at 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "collectors/gpu.hpp"
#include "fake_nvml/control.hpp"
#include "metrics/registry.hpp"
#include "status/state.hpp"

namespace gpu_fixture {

using Labels = std::vector<std::pair<std::string, std::string>>;

inline std::string fake_library(const char* file = fake_nvml::kLibraryFile) {
  return std::string(KORVEN_FAKE_NVML_DIR) + "/" + file;
}

// The value of one series, or nothing when the family has no such series.
inline std::optional<double> sample(const agent_core::metrics::MetricsRegistry& r,
                                    const std::string& family, Labels labels) {
  std::sort(labels.begin(), labels.end());
  for (const auto& f : r.gather()) {
    if (f.name != family) continue;
    for (const auto& s : f.samples) {
      auto got = s.labels;
      std::sort(got.begin(), got.end());
      if (got == labels) return s.value;
    }
  }
  return std::nullopt;
}

// Whether `pred` holds within `limit`, looked at every few milliseconds: for what a worker
// thread does in its own time. The bound only catches a hang.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Every series of a family.
inline std::size_t series_count(const agent_core::metrics::MetricsRegistry& r,
                                const std::string& family) {
  for (const auto& f : r.gather())
    if (f.name == family) return f.samples.size();
  return 0;
}

inline Labels dev(const std::string& uuid, const std::string& index) {
  return {{"uuid", uuid}, {"index", index}};
}
inline Labels dev(const std::string& uuid, const std::string& index, const std::string& name,
                  const std::string& value) {
  return {{"uuid", uuid}, {"index", index}, {name, value}};
}

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override { fake.reset(); }

  agent_core::collectors::GpuCollector& make(
      agent_core::collectors::GpuOptions options = {}, std::map<std::string, std::string> env = {},
      std::optional<agent_core::nvml::LibraryPaths> library = std::nullopt) {
    agent_core::nvml::LibraryPaths paths =
        library.value_or(agent_core::nvml::LibraryPaths{fake.path(), fake.path()});
    agent_core::collectors::CollectorEnv cenv;
    cenv.clock = clock;
    cenv.env = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    auto created = agent_core::collectors::GpuCollector::create(options, status, cenv, paths);
    warning = created.warning;
    collector = std::move(created.collector);
    return *collector;
  }

  // One collection that must succeed.
  void collect() {
    auto result = collector->collect_now(registry);
    ASSERT_TRUE(result.ok()) << result.error().render();
  }

  std::optional<double> value(const std::string& family, Labels labels) const {
    return sample(registry, family, std::move(labels));
  }

  std::vector<agent_core::status::GpuStatus> gpus() const { return status.snapshot().gpus; }

  fake_nvml::Control fake{fake_library()};
  std::shared_ptr<agent_core::ManualClock> clock = std::make_shared<agent_core::ManualClock>();
  agent_core::metrics::MetricsRegistry registry =
      agent_core::metrics::MetricsRegistry::create().value();
  agent_core::status::StatusState status =
      agent_core::status::StatusState::create(std::make_shared<std::atomic<bool>>(true));
  std::unique_ptr<agent_core::collectors::GpuCollector> collector;
  std::optional<std::string> warning;
};

}  // namespace gpu_fixture
