#pragma once
// The interface every periodic collector implements, and the seams each one is built with.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "base/clock.hpp"
#include "base/env_lookup.hpp"
#include "base/result.hpp"
#include "sys/command_runner.hpp"
#include "sys/host_paths.hpp"

namespace agent_core::metrics {
class MetricsRegistry;
}

namespace agent_core::runtime {
class BlockingPool;
class HostReads;
}  // namespace agent_core::runtime

namespace agent_core::collectors {

class Collector {
 public:
  virtual ~Collector() = default;
  // The fixed short name: "cpu", "numa", "memory", "disk", "network", "gpu", "power", "app".
  virtual std::string_view name() const = 0;
  virtual boost::asio::awaitable<Result<void>> collect(metrics::MetricsRegistry& registry) = 0;
};

// What collectors read from, given to each constructor. Production passes the real ones.
struct CollectorEnv {
  sys::HostPaths paths;
  ClockPtr clock;
  runtime::BlockingPool* blocking = nullptr;
  // Where the files of `paths` are read, each with a deadline; null: inline.
  std::shared_ptr<runtime::HostReads> host_reads;
  std::shared_ptr<sys::CommandRunner> commands;
  EnvLookup env;
};

}  // namespace agent_core::collectors
