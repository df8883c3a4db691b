#pragma once
// NUMA collector: per-node memory, mean CPU usage of the node's CPUs and the distance row.
// The nodes are found once, with the first reading.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/collector.hpp"
#include "sys/numa_nodes.hpp"
#include "sys/sysinfo.hpp"

namespace agent_core::collectors {

class NumaCollector final : public Collector {
 public:
  // Reads nothing: the first collection lists <sys>/devices/system/node (no nodes is a valid
  // result), again at each collection until one gets through.
  explicit NumaCollector(CollectorEnv env);

  std::string_view name() const override { return "numa"; }
  boost::asio::awaitable<Result<void>> collect(metrics::MetricsRegistry& registry) override;

  // Empty until a collection has found them.
  const std::vector<sys::NumaNodeFiles>& nodes() const { return nodes_; }

 private:
  struct NodeTexts {
    std::optional<std::string> meminfo;
    std::optional<std::string> distance;
  };
  // The first job's reading: the refreshed facility and the nodes.
  struct Reading {
    sys::SysInfo sys;
    std::vector<sys::NumaNodeFiles> nodes;
    Result<void> stat;  // the read of stat for the CPU usage
  };
  void collect_now(metrics::MetricsRegistry& registry, const std::vector<NodeTexts>& texts);

  CollectorEnv env_;
  std::vector<sys::NumaNodeFiles> nodes_;
  std::vector<std::string> targets_;  // the node each position of a distance row stands for
  bool found_ = false;
  sys::SysInfo sys_;
};

}  // namespace agent_core::collectors
