#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runtime/processors.hpp"
#include "support/fixture_tree.hpp"
#include "support/stuck_file.hpp"

namespace agent_core::runtime {
namespace {

TEST(Processors, CpuMaxQuotaInWholeProcessorsRoundedUp) {
  struct Case {
    const char* text;
    std::optional<unsigned> cpus;
  };
  const Case cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000\n", 2},
      {"100001 100000", 2},
      {"50000 100000\n", 1},
      {"1000 100000\n", 1},
      {"  300000\t100000  \n", 3},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"150000\n", std::nullopt},
      {"150000 100000 7\n", std::nullopt},
      {"0 100000\n", std::nullopt},
      {"150000 0\n", std::nullopt},
      {"-150000 100000\n", std::nullopt},
      {"1.5 1\n", std::nullopt},
      {"max\n", std::nullopt},
      {"MAX 100000\n", std::nullopt},
      {"max x\n", std::nullopt},
      {"99999999999999999999 100000\n", std::nullopt},
      {"18446744073709551615 1\n", 4294967295u},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_cpu_max(c.text), c.cpus) << '"' << c.text << '"';
}

TEST(Processors, CgroupV2PathFromTheMembershipFile) {
  struct Case {
    const char* text;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"0::/system.slice/korven.service\n", "/system.slice/korven.service"},
      {"0::/\n", "/"},
      // A hybrid host lists the v1 hierarchies too; only the unified one counts.
      {"12:cpu,cpuacct:/old\n1:name=systemd:/x\n0::/user.slice\n", "/user.slice"},
      {"12:cpu,cpuacct:/old\n", std::nullopt},
      {"", std::nullopt},
      {"0::\n", std::nullopt},
      {"0::relative\n", std::nullopt},
      {"0::/../../elsewhere\n", std::nullopt},
      {"10::/not-unified\n", std::nullopt},
      {"0::/a:b\n", "/a:b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_cgroup_v2_path(c.text), c.path) << '"' << c.text << '"';
}

TEST(Processors, TheTightestQuotaOnTheWayUpTheCgroupTreeWins) {
  korven_test::FixtureTree tree;
  const sys::HostPaths paths{tree.path("proc"), tree.path("sys")};
  sys::FileReader files;
  EXPECT_EQ(cgroup_cpu_limit(paths, files), std::nullopt);  // no membership file

  tree.write("proc/self/cgroup", "0::/pod/agent\n");
  EXPECT_EQ(cgroup_cpu_limit(paths, files), std::nullopt);  // no cpu.max at any level

  tree.write("sys/fs/cgroup/pod/agent/cpu.max", "max 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(paths, files), std::nullopt);
  tree.write("sys/fs/cgroup/pod/cpu.max", "250000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(paths, files), 3u);  // the parent's limit binds the unlimited child
  tree.write("sys/fs/cgroup/pod/agent/cpu.max", "100000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(paths, files), 1u);
  tree.write("sys/fs/cgroup/cpu.max", "garbage\n");
  EXPECT_EQ(cgroup_cpu_limit(paths, files), 1u);  // a malformed level limits nothing

  // A process at the root of its cgroup namespace, as in a container.
  tree.write("proc/self/cgroup", "0::/\n");
  tree.write("sys/fs/cgroup/cpu.max", "200000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(paths, files), 2u);
}

// The start reads the quota with the host reads' deadline: a level whose cpu.max never answers
// leaves the count to the affinity mask, and counting again adds no worker on that file.
TEST(Processors, AQuotaThatDoesNotAnswerLeavesTheCountToTheAffinityMask) {
  korven_test::FixtureTree tree;
  const sys::HostPaths paths{tree.path("proc"), tree.path("sys")};
  tree.write("proc/self/cgroup", "0::/pod\n");
  tree.write("sys/fs/cgroup/cpu.max", "100000 100000\n");
  sys::HostReads reads;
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
