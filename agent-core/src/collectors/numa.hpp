#pragma once
// NUMA collector: per-node memory, mean CPU usage of the node's CPUs and the distance row.
// The nodes are found once, at construction.
#include <string_view>
#include <vector>

#include "collectors/collector.hpp"
#include "sys/numa_nodes.hpp"
#include "sys/sysinfo.hpp"

namespace agent_core::collectors {

class NumaCollector final : public Collector {
 public:
  // Lists <sys>/devices/system/node synchronously; never fails (no nodes is a valid result).
  explicit NumaCollector(CollectorEnv env);

  std::string_view name() const override { return "numa"; }
  boost::asio::awaitable<Result<void>> collect(MetricsRegistry& registry) override;

  const std::vector<sys::NumaNodeFiles>& nodes() const { return nodes_; }

 private:
  void collect_now(MetricsRegistry& registry);

  CollectorEnv env_;
  std::vector<sys::NumaNodeFiles> nodes_;
  sys::SysInfo sys_;
};

}  // namespace agent_core::collectors
