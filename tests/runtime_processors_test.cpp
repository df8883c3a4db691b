#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runtime/processors.hpp"
#include "support/fixture_tree.hpp"
#include "support/stuck_file.hpp"

namespace agent_core::runtime {
namespace {

// The start reads the quota with the host reads' deadline: a level whose cpu.max never answers
// leaves the count to the affinity mask, and counting again adds no worker on that file.
TEST(Processors, AQuotaThatDoesNotAnswerLeavesTheCountToTheAffinityMask) {
  korven_test::FixtureTree tree;
  const sys::HostPaths paths{tree.path("proc"), tree.path("sys")};
  tree.write("proc/self/cgroup", "0::/pod\n");
  tree.write("sys/fs/cgroup/cpu.max", "100000 100000\n");
  runtime::HostReads reads;
  const unsigned unlimited = usable_processors(affinity_processors(), std::nullopt);
  {
    korven_test::StuckFile stuck(tree.path("sys/fs/cgroup/pod/cpu.max"));
    for (int count = 0; count < 2; ++count) {
      EXPECT_EQ(usable_processors(reads, paths), unlimited);
      EXPECT_EQ(reads.unfinished(), 1u);
    }
  }
  // Once it has returned (here it is gone), the root's quota of one processor counts again.
  ASSERT_TRUE(korven_test::all_returned(reads));
  EXPECT_EQ(usable_processors(reads, paths), 1u);
}

TEST(Processors, WorkerCountIsTheSmallerOfAffinityAndQuotaAndAtLeastOne) {
  EXPECT_EQ(usable_processors(8u, 2u), 2u);
  EXPECT_EQ(usable_processors(1u, 224u), 1u);
  EXPECT_EQ(usable_processors(4u, std::nullopt), 4u);
  EXPECT_EQ(usable_processors(std::nullopt, 3u), 3u);
  EXPECT_EQ(usable_processors(0u, 0u), 1u);
  EXPECT_GE(usable_processors(std::nullopt, std::nullopt), 1u);
  // This process: never more than its affinity mask allows.
  const auto affinity = affinity_processors();
  ASSERT_TRUE(affinity.has_value());
  EXPECT_LE(usable_processors(), *affinity);
}

}  // namespace
}  // namespace agent_core::runtime
