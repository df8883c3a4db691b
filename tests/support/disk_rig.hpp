#pragma once
// A disk collector's surroundings: a scratch /proc and /sys, a manual clock, a registry and a
// status record. The collector itself is built by each test, with the probe it needs.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "collectors/collector.hpp"
#include "metrics/registry.hpp"
#include "status/state.hpp"
#include "support/collect_once.hpp"
#include "support/fixture_tree.hpp"

namespace korven_test {

inline const std::string kDiskFixtures = std::string(KORVEN_FIXTURES_DIR) + "/disk";

struct DiskRig {
  FixtureTree tree;
  std::shared_ptr<agent_core::ManualClock> clock = std::make_shared<agent_core::ManualClock>();
  agent_core::metrics::MetricsRegistry registry =
      agent_core::metrics::MetricsRegistry::create().value();
  agent_core::status::StatusState status =
      agent_core::status::StatusState::create(std::make_shared<std::atomic<bool>>(true));

  agent_core::collectors::CollectorEnv env() {
    agent_core::collectors::CollectorEnv e;
    e.paths = agent_core::sys::HostPaths{tree.path("proc"), tree.path("sys")};
    e.clock = clock;
    return e;
  }
  void load(const std::string& reading) { tree.copy_from(kDiskFixtures + "/" + reading); }
  std::optional<double> device(std::string_view family, const std::string& name) {
    return gathered_value(registry, family, {{"device", name}});
  }
};

}  // namespace korven_test
