#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/host_fixture.hpp"
#include "sys/numa_nodes.hpp"

namespace sys = agent_core::sys;

TEST(Cpulist, FormsAndBounds) {
  using V = std::vector<uint64_t>;
  struct Case {
    const char* text;
    V expected;
  } cases[] = {
      {"0-3,8-11\n", {0, 1, 2, 3, 8, 9, 10, 11}},
      {"5", {5}},
      {"", {}},
      {"\n", {}},
      {" 3-1,7 ", {7}},
      {"4,2,2", {4, 2, 2}},
      {"0-1,x,2-y,,3", {0, 1, 3}},
      {"1-2-3", {}},
      {"-1,+2", {2}},
      {"65534-65535", {65534, 65535}},
      {"65535-65536,9", {9}},
      {"0-18446744073709551615,1", {1}},
      {"99999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::parse_cpulist(c.text), c.expected) << c.text;

  // Repeated full ranges stop growing at the bound instead of expanding without end.
  std::string corrupt;
  for (int i = 0; i < 50; ++i) corrupt += "0-65535,";
  const auto cpus = sys::parse_cpulist(corrupt);
  EXPECT_EQ(cpus.size(), sys::kMaxCpuListEntries);
  EXPECT_EQ(cpus.back(), 65535u);
}

TEST(NumaDistance, FieldsByPosition) {
  const auto row = sys::parse_distance_row("10 21 x 3.5\n");
  const std::vector<std::optional<double>> expected = {10.0, 21.0, std::nullopt, 3.5};
  EXPECT_EQ(row, expected);
  EXPECT_TRUE(sys::parse_distance_row("").empty());
}

TEST(NumaNodeId, StripsEveryLeadingNode) {
  struct Case {
    const char* name;
    std::optional<std::string> id;
  } cases[] = {
      {"node0", "0"},        {"node12", "12"},           {"nodenode3", "3"},       {"node", ""},
      {"nod", std::nullopt}, {"possible", std::nullopt}, {"xnode1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::numa_node_id(c.name), c.id) << c.name;
}

// A distance row's positions, in the order of the node numbers; an id that is no number names
// no target.
TEST(NumaDistanceTargets, TheNodesNumbersInOrder) {
  auto targets = [](std::vector<std::string> ids) {
    std::vector<sys::NumaNodeFiles> nodes;
    for (auto& id : ids) nodes.push_back({std::move(id), "", {}, std::nullopt});
    return sys::distance_targets(nodes);
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(targets({"0", "1"}), (Ids{"0", "1"}));
  EXPECT_EQ(targets({"0", "2"}), (Ids{"0", "2"}));
  EXPECT_EQ(targets({"", "0", "1"}), (Ids{"0", "1"}));
  EXPECT_EQ(targets({"10", "2", "0"}), (Ids{"0", "2", "10"}));
  EXPECT_EQ(targets({"x", "+1", "3"}), (Ids{"3"}));
  EXPECT_TRUE(targets({}).empty());
}

// Every entry of the node directory that is a node, in listing order: the readings the
// collector makes one by one, here on one reader.
std::vector<sys::NumaNodeFiles> nodes_of(const sys::HostPaths& paths, sys::FileReader& files) {
  std::vector<sys::NumaNodeFiles> nodes;
  const std::string dir = sys::numa_node_dir(paths);
  for (const auto& entry : files.list_dir(dir).value_or(std::vector<std::string>{}))
    if (auto node = sys::read_numa_node(dir, entry, files)) nodes.push_back(std::move(*node));
  return nodes;
}

TEST(NumaScan, NodesFromDirectory) {
  korven_test::HostFixture host;
  host.load("numa/two_nodes");
  sys::FileReader files;
  auto nodes = nodes_of(host.paths(), files);
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  ASSERT_EQ(nodes.size(), 3u);  // node0, node1 and the bare "node"; node7 has no meminfo
  EXPECT_EQ(nodes[0].id, "");
  EXPECT_TRUE(nodes[0].cpus.empty());
  EXPECT_EQ(nodes[0].distance_path, std::nullopt);
  EXPECT_EQ(nodes[1].id, "0");
  EXPECT_EQ(nodes[1].cpus, (std::vector<uint64_t>{0, 1}));
  ASSERT_TRUE(nodes[1].distance_path.has_value());
  EXPECT_EQ(nodes[2].id, "1");
  EXPECT_EQ(nodes[2].cpus, (std::vector<uint64_t>{2, 3, 64}));

  host.remove("sys/devices/system/node");
  EXPECT_TRUE(nodes_of(host.paths(), files).empty());
}
