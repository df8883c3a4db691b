#pragma once
// NUMA collector: per-node memory, mean CPU usage of the node's CPUs and the distance row.
// Each node is found once, by the first collection whose reading of it answers.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/collector.hpp"
#include "collectors/cpu_frequency.hpp"
#include "collectors/dir_entries.hpp"
#include "sys/numa_nodes.hpp"
#include "sys/sysinfo.hpp"

namespace agent_core::collectors {

class NumaCollector final : public Collector {
 public:
  // Reads nothing: the first collection lists <sys>/devices/system/node (no nodes is a valid
  // result) and reads each node's entry, again at each collection until each has answered.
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
  void collect_now(metrics::MetricsRegistry& registry, const std::vector<NodeTexts>& texts);

  CollectorEnv env_;
  DirEntries<std::optional<sys::NumaNodeFiles>> node_entries_;
  std::vector<sys::NumaNodeFiles> nodes_;  // the nodes found so far, in the listing's order
  std::vector<std::string> targets_;       // the node each position of a distance row stands for
  sys::SysInfo sys_;
  CpuFrequencyReads frequency_;  // after the first stat, until every file has answered
};

}  // namespace agent_core::collectors
