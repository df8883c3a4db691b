/*
 * Checks how meminfo and vmstat text become tables and paging counts, and how SysInfo turns
 * meminfo into byte figures. The parsers get literal text. The SysInfo test writes files under a
 * HostFixture root and calls refresh_memory over and over on one SysInfo, so each step's
 * expectations rest on the figures the step before left, even after failed or partial readings.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "support/host_fixture.hpp"
#include "sys/meminfo.hpp"
#include "sys/sysinfo.hpp"
#include "sys/vmstat.hpp"

namespace sys = agent_core::sys;

TEST(Meminfo, NamesWithoutColonsAndStrictValues) {
  // Traced: Buffers:: still gives Buffers, SwapTotal with no value is left out entirely,
  // HugePages_Total needs no kB unit, the second MemFree replaces the first, and -5 is invalid, so
  // Bad is listed without a value.
  const auto table = sys::parse_meminfo(
      "MemTotal:       16314788 kB\n"
      "MemFree:         1000 kB\r\n"
      "Buffers::         12 kB\n"
      "Cached:          abc kB\n"
      "SwapTotal:\n"
      "HugePages_Total:       4\n"
      "MemFree:         2000 kB\n"
      "Bad:             -5 kB\n");
  // A name whose value is invalid is listed without one.
  const sys::MeminfoTable expected = {{"MemTotal", 16314788}, {"MemFree", 2000},
                                      {"Buffers", 12},        {"Cached", std::nullopt},
                                      {"HugePages_Total", 4}, {"Bad", std::nullopt}};
  EXPECT_EQ(table, expected);
  EXPECT_EQ(sys::meminfo_value(table, "MemTotal"), std::optional<uint64_t>(16314788));
  EXPECT_EQ(sys::meminfo_value(table, "Cached"), std::nullopt);
  // meminfo_lists tells a name listed without a value (Cached) from one never listed (SwapTotal);
  // meminfo_value gives nullopt for both.
  EXPECT_TRUE(sys::meminfo_lists(table, "Cached"));
  EXPECT_FALSE(sys::meminfo_lists(table, "SwapTotal"));
  // An invalid line after a valid one does not undo it.
  EXPECT_EQ(sys::meminfo_value(sys::parse_meminfo("Cached: 5 kB\nCached: y kB\n"), "Cached"),
            std::optional<uint64_t>(5));
}

TEST(Meminfo, NodeFileUsesFieldsTwoAndThree) {
  // The leading Node and number fields are skipped. A line with nothing after the name is left
  // out, while an unparsable value lists the name without one.
  const auto table = sys::parse_node_meminfo(
      "Node 0 MemTotal:       1048576 kB\n"
      "Node 0 MemFree:         262144 kB\n"
      "Node 0 MemUsed:\n"
      "Node 0 Active: x kB\n");
  const sys::MeminfoTable expected = {
      {"MemTotal", 1048576}, {"MemFree", 262144}, {"Active", std::nullopt}};
  EXPECT_EQ(table, expected);
}

TEST(Vmstat, PagingLines) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<sys::PagingCounts> expected;
  } cases[] = {
      {"both lines", "nr_free_pages 5\npgpgin 100\npgpgout 200\npswpin 7\n",
       sys::PagingCounts{100, 200}},
      {"missing pgpgout has no value", "pgpgin 100\n", sys::PagingCounts{100, std::nullopt}},
      {"names need the space", "pgpgin_x 100\npgpgoutx 5\n", sys::PagingCounts{}},
      {"later line overwrites", "pgpgin 1\npgpgin 9\n", sys::PagingCounts{9, std::nullopt}},
      {"line without a value is ignored", "pgpgin \npgpgout 3\n",
       sys::PagingCounts{std::nullopt, 3}},
      {"invalid value", "pgpgin 10\npgpgout 1.5\n", std::nullopt},
      {"negative value", "pgpgin -10\n", std::nullopt},
  };
  // Unlike meminfo, where a bad value only empties its own entry, one invalid or negative paging
  // value makes the whole result nullopt.
  for (const auto& c : cases) EXPECT_EQ(sys::parse_vmstat_paging(c.text), c.expected) << c.name;
}

TEST(SysInfo, MemoryFigures) {
  korven_test::HostFixture host;
  sys::SysInfo info(host.paths());
  sys::FileReader files;
  // Nothing is known before a reading.
  EXPECT_EQ(info.memory().total_bytes, std::nullopt);
  host.write("proc/meminfo", "MemTotal: 100 kB\nMemFree: 10 kB\nMemAvailable: 40 kB\n");
  ASSERT_TRUE(info.refresh_memory(files).ok());
  // Each figure is kilobytes times 1024: 100 kB gives 102400 bytes.
  EXPECT_EQ(info.memory().total_bytes, 102400u);
  EXPECT_EQ(info.memory().free_bytes, 10240u);
  EXPECT_EQ(info.memory().available_bytes, 40960u);

  // Without MemAvailable the free memory stands in; huge values saturate.
  host.write("proc/meminfo", "MemTotal: 18446744073709551615 kB\nMemFree: 10 kB\n");
  // UINT64_MAX kB times 1024 does not fit, so the total is held at UINT64_MAX; MemFree's 10 kB,
  // 10240 bytes, fills available.
  ASSERT_TRUE(info.refresh_memory(files).ok());
  EXPECT_EQ(info.memory().total_bytes, UINT64_MAX);
  EXPECT_EQ(info.memory().available_bytes, 10240u);

  // Values that cannot be parsed keep the last figures; an invalid MemAvailable is no missing
  // one, so free memory does not stand in for it.
  host.write("proc/meminfo",
             std::string("MemTotal: ") + '\0' + "7 kB\nMemFree: 20 kB\nMemAvailable: x\n");
  // The NUL byte before 7 makes MemTotal unparsable, so UINT64_MAX stays; available keeps 10240
  // instead of taking the new free 20480.
  ASSERT_TRUE(info.refresh_memory(files).ok());
  EXPECT_EQ(info.memory().total_bytes, UINT64_MAX);
  EXPECT_EQ(info.memory().free_bytes, 20480u);
  EXPECT_EQ(info.memory().available_bytes, 10240u);

  // An absent file keeps the last figures; one that fails to read too, and says so.
  host.remove("proc/meminfo");
  ASSERT_TRUE(info.refresh_memory(files).ok());
  EXPECT_EQ(info.memory().free_bytes, 20480u);
  // A file under proc/meminfo turns that path into a directory, so the read fails with EISDIR
  // instead of finding the file absent, and the error names the full path.
  host.write("proc/meminfo/x", "");
  const agent_core::Result<void> failed = info.refresh_memory(files);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().render(), "reading " + (host.root() / "proc/meminfo").string() + ": " +
                                         agent_core::os_error_text(EISDIR));
  EXPECT_EQ(info.memory().free_bytes, 20480u);
}
