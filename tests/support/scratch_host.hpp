#pragma once
// What a collector test runs over: a scratch host's files, a clock moved by hand, and the
// registry and status the collectors write to. A rig adds what else it needs.
#include <atomic>
#include <memory>

#include "base/clock.hpp"
#include "collectors/collector.hpp"
#include "metrics/registry.hpp"
#include "status/state.hpp"
#include "support/fixture_tree.hpp"
#include "sys/host_paths.hpp"

namespace korven_test {

struct ScratchHost {
  FixtureTree tree;
  std::shared_ptr<agent_core::ManualClock> clock = std::make_shared<agent_core::ManualClock>();
  agent_core::metrics::MetricsRegistry registry =
      agent_core::metrics::MetricsRegistry::create().value();
  agent_core::status::StatusState status =
      agent_core::status::StatusState::create(std::make_shared<std::atomic<bool>>(true));

  // The files below the tree and the clock; nothing else.
  agent_core::collectors::CollectorEnv host_env() const {
    agent_core::collectors::CollectorEnv env;
    env.paths = agent_core::sys::HostPaths{tree.path("proc"), tree.path("sys")};
    env.clock = clock;
    return env;
  }
};

}  // namespace korven_test
