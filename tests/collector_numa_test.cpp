#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "collectors/numa.hpp"
#include "metrics/registry.hpp"
#include "support/collect_once.hpp"
#include "support/host_fixture.hpp"

namespace collectors = agent_core::collectors;
using korven_test::gathered_series;
using korven_test::gathered_value;
using korven_test::Labels;

namespace {

struct NumaHarness {
  korven_test::HostFixture host;
  agent_core::metrics::MetricsRegistry registry =
      agent_core::metrics::MetricsRegistry::create().value();
  std::unique_ptr<collectors::NumaCollector> collector;

  // Builds over the fixture with idle CPUs and takes the first reading (the nodes, the CPU
  // times) into a registry of its own, then puts the fixture's own CPU times in place so that
  // the next collection sees usage since that reading.
  explicit NumaHarness(const char* fixture) {
    host.load(fixture);
    host.write("proc/stat",
               "cpu 0 0 0 0\ncpu0 0 0 0 0\ncpu1 0 0 0 0\ncpu2 0 0 0 0\ncpu3 0 0 0 0\n");
    agent_core::collectors::CollectorEnv env;
    env.paths = host.paths();
    collector = std::make_unique<collectors::NumaCollector>(env);
    agent_core::metrics::MetricsRegistry first =
        agent_core::metrics::MetricsRegistry::create().value();
    EXPECT_TRUE(korven_test::collect_once(*collector, first).ok());
    host.load(fixture);
  }
  void collect() { ASSERT_TRUE(korven_test::collect_once(*collector, registry).ok()); }
  std::optional<double> node(const char* family, const char* id) const {
    return gathered_value(registry, family, {{"node", id}});
  }
  std::optional<double> distance(const char* id, const char* to) const {
    return gathered_value(registry, "korven_numa_distance", {{"node", id}, {"to", to}});
  }
};

}  // namespace

TEST(NumaCollector, NodesMemoryUsageAndDistances) {
  NumaHarness h("numa/two_nodes");
  EXPECT_EQ(h.collector->name(), "numa");
  EXPECT_EQ(h.collector->nodes().size(), 3u);
  h.collect();

  const struct {
    const char* id;
    std::optional<double> total, free, used, usage;
  } nodes[] = {
      {"0", 1073741824.0, 268435456.0, 805306368.0, 30.0},
      // Free above total gives used 0; CPU 64 is not on this machine and is left out.
      {"1", 2147483648.0, 3072000000.0, 0.0, 10.0},
      // The bare "node" directory: without MemTotal neither the total nor the used memory is
      // known, so neither is written; no CPUs means no usage series.
      {"", std::nullopt, 102400.0, std::nullopt, std::nullopt},
  };
  for (const auto& n : nodes) {
    EXPECT_EQ(h.node("korven_numa_memory_total_bytes", n.id), n.total) << n.id;
    EXPECT_EQ(h.node("korven_numa_memory_free_bytes", n.id), n.free) << n.id;
    EXPECT_EQ(h.node("korven_numa_memory_used_bytes", n.id), n.used) << n.id;
    EXPECT_EQ(h.node("korven_numa_cpu_usage_percent", n.id), n.usage) << n.id;
    EXPECT_EQ(h.node("korven_numa_page_faults_total", n.id), 0.0) << n.id;
  }
  // node7 has no meminfo and is not a node.
  EXPECT_EQ(h.node("korven_numa_page_faults_total", "7"), std::nullopt);

  EXPECT_EQ(h.distance("0", "0"), 10.0);
  EXPECT_EQ(h.distance("0", "1"), 21.0);
  EXPECT_EQ(h.distance("1", "0"), 21.0);
  EXPECT_EQ(h.distance("1", "1"), 10.0);
  EXPECT_EQ(gathered_series(h.registry, "korven_numa_distance").size(), 4u);

  // Unreadable meminfo, a missing MemFree line and an unparsable distance field keep the last
  // values; the rest moves.
  const std::string node_dir = "sys/devices/system/node/";
  h.host.remove(node_dir + "node0/meminfo");
  h.host.write(node_dir + "node1/distance", "x 11\n");
  h.host.write(node_dir + "node1/meminfo", "Node 1 MemTotal: 4 kB\n");
  h.collect();
  EXPECT_EQ(h.node("korven_numa_memory_total_bytes", "0"), 1073741824.0);
  EXPECT_EQ(h.node("korven_numa_memory_total_bytes", "1"), 4096.0);
  EXPECT_EQ(h.node("korven_numa_memory_free_bytes", "1"), 3072000000.0);
  EXPECT_EQ(h.node("korven_numa_memory_used_bytes", "1"), 0.0);
  EXPECT_EQ(h.distance("1", "0"), 21.0);
  EXPECT_EQ(h.distance("1", "1"), 11.0);
  EXPECT_EQ(h.node("korven_numa_page_faults_total", "0"), 0.0);
}

// The row's positions stand for the nodes in the order of their numbers: on a machine whose
// nodes are 0 and 2, the second field is the distance to node 2.
TEST(NumaCollector, DistancesNameTheTargetNodeWhereTheNumbersHaveAGap) {
  NumaHarness h("numa/nodes_0_and_2");
  h.collect();
  EXPECT_EQ(h.distance("0", "0"), 10.0);
  EXPECT_EQ(h.distance("0", "2"), 20.0);
  EXPECT_EQ(h.distance("2", "0"), 20.0);
  EXPECT_EQ(h.distance("2", "2"), 10.0);
  EXPECT_EQ(gathered_series(h.registry, "korven_numa_distance").size(), 4u);

  // A field past the nodes found stands for no node.
  h.host.write("sys/devices/system/node/node2/distance", "21 11 30\n");
  h.collect();
  EXPECT_EQ(h.distance("2", "0"), 21.0);
  EXPECT_EQ(h.distance("2", "2"), 11.0);
  EXPECT_EQ(gathered_series(h.registry, "korven_numa_distance").size(), 4u);
}

TEST(NumaCollector, NoNodeDirectoryWritesNothing) {
  NumaHarness h("cpu/first");
  h.collect();
  EXPECT_TRUE(h.collector->nodes().empty());
  for (const char* family : {"korven_numa_memory_total_bytes", "korven_numa_cpu_usage_percent",
                             "korven_numa_page_faults_total", "korven_numa_distance"}) {
    EXPECT_TRUE(gathered_series(h.registry, family).empty()) << family;
  }
}

TEST(NumaCollector, OfflineCpuDoesNotShiftTheOthers) {
  NumaHarness h("numa/two_nodes");
  h.host.write("proc/stat", "cpu 0 0 0 0\ncpu0 10 0 0 90\ncpu2 0 0 0 100\ncpu3 20 0 0 80\n");
  h.collect();
  EXPECT_EQ(h.node("korven_numa_cpu_usage_percent", "0"), 10.0);  // CPU 1 is offline
  EXPECT_EQ(h.node("korven_numa_cpu_usage_percent", "1"), 10.0);  // CPUs 2 and 3
}
