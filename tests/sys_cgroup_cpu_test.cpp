/*
 * Tests for reading a cgroup v2 CPU limit. parse_cpu_max turns a cpu.max text of quota and period
 * into whole processors, rounded up, or into nothing. parse_cgroup_v2_path takes the unified
 * hierarchy's path from the membership file. cgroup_cpu_limit joins the two over a FixtureTree: it
 * reads proc/self/cgroup, then reads cpu.max at each level from that cgroup up to the root under
 * sys/fs/cgroup, and keeps the smallest limit it can read.
 */
#include "sys/cgroup_cpu.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/fixture_tree.hpp"

namespace agent_core::sys {
namespace {

// Rounding up: 150000/100000 is 1.5, so 2; 1000/100000 is 0.01, so 1. "max" means no limit. A zero
// quota or period, a sign, a fraction, a missing or extra field, or a quota too large for 64 bits
// gives nothing. A quota of UINT64_MAX over a period of 1 is capped at 4294967295 rather than
// wrapping.
TEST(CgroupCpu, CpuMaxQuotaInWholeProcessorsRoundedUp) {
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
  // The text is printed between quotes, so whitespace and an empty case show up in a failure.
  for (const Case& c : cases) EXPECT_EQ(parse_cpu_max(c.text), c.cpus) << '"' << c.text << '"';
}

// Only the line with hierarchy 0 and an empty controller list counts. Its path must be absolute
// and must not climb with "..". Colons after the second separator stay part of the path.
TEST(CgroupCpu, CgroupV2PathFromTheMembershipFile) {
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

TEST(CgroupCpu, TheTightestQuotaOnTheWayUpTheCgroupTreeWins) {
  korven_test::FixtureTree tree;
  const HostPaths paths{tree.path("proc"), tree.path("sys")};
  FileReader files;
  // Every level is read fresh on each call, so the tree can be changed between the calls below.
  EXPECT_EQ(cgroup_cpu_limit(paths, files), std::nullopt);  // no membership file

  tree.write("proc/self/cgroup", "0::/pod/agent\n");
  EXPECT_EQ(cgroup_cpu_limit(paths, files), std::nullopt);  // no cpu.max at any level

  tree.write("sys/fs/cgroup/pod/agent/cpu.max", "max 100000\n");
  // "max" at the leaf with no other cpu.max above it leaves no limit at all.
  EXPECT_EQ(cgroup_cpu_limit(paths, files), std::nullopt);
  tree.write("sys/fs/cgroup/pod/cpu.max", "250000 100000\n");
  // The parent's 250000/100000 is 2.5, which rounds up to 3.
  EXPECT_EQ(cgroup_cpu_limit(paths, files), 3u);  // the parent's limit binds the unlimited child
  tree.write("sys/fs/cgroup/pod/agent/cpu.max", "100000 100000\n");
  // The leaf's 1 is smaller than the parent's 3, so the leaf's limit wins.
  EXPECT_EQ(cgroup_cpu_limit(paths, files), 1u);
  tree.write("sys/fs/cgroup/cpu.max", "garbage\n");
  EXPECT_EQ(cgroup_cpu_limit(paths, files), 1u);  // a malformed level limits nothing

  // A process at the root of its cgroup namespace, as in a container.
  tree.write("proc/self/cgroup", "0::/\n");
  tree.write("sys/fs/cgroup/cpu.max", "200000 100000\n");
  // With the path "/", only the root's cpu.max is read: 200000/100000 gives 2.
  EXPECT_EQ(cgroup_cpu_limit(paths, files), 2u);
}

}  // namespace
}  // namespace agent_core::sys
