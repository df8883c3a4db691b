/*
 * Tests for the CPU readers of kernel text: the aggregate and per-CPU lines of /proc/stat, usage
 * between two readings, load average, uptime, and the text reader that refuses non-UTF-8 and
 * oversized files. SysInfo ties these together over a HostFixture tree. refresh_cpu_usage rereads
 * stat and keeps the per-CPU list. cpu_frequency_paths lists the files to read, and
 * take_cpu_frequency stores each result by position. Load and uptime are read on each call, and a
 * failed read comes back as "reading <path>: <error text>".
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/host_fixture.hpp"
#include "support/resident_memory.hpp"
#include "sys/io_lines.hpp"
#include "sys/loadavg.hpp"
#include "sys/proc_stat.hpp"
#include "sys/sysinfo.hpp"
#include "sys/uptime.hpp"

namespace sys = agent_core::sys;

namespace {

// An expected value of nullopt means the whole text is refused. A CpuStat whose fields are nullopt
// means the text was read but had no such values.
struct StatCase {
  const char* name;
  std::string text;
  std::optional<sys::CpuStat> expected;
};

}  // namespace

// The aggregate line needs seven times after "cpu"; an eighth, steal, is optional, and further
// guest values are neither read nor checked. A line with fewer times is skipped while the other
// lines are still read. intr keeps only its first number (77), and a later cpu line replaces an
// earlier one. One bad number in a field that is read refuses the whole text.
TEST(ProcStat, AggregateLineIntrAndCtxt) {
  constexpr auto no = std::nullopt;  // the file has no such value
  const StatCase cases[] = {
      {"full line with guest times ignored",
       "cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 100 0 0 0 0 0 0 0\nintr 77 1 2 3\nctxt 99\n",
       sys::CpuStat{1, 2, 3, 4, 5, 6, 7, 8, 77, 99}},
      {"exactly 8 fields has no steal", "cpu 1 2 3 4 5 6 7\n",
       sys::CpuStat{1, 2, 3, 4, 5, 6, 7, no, no, no}},
      {"7 fields is ignored", "cpu 1 2 3 4 5 6\nintr 5\n",
       sys::CpuStat{no, no, no, no, no, no, no, no, 5, no}},
      {"per-CPU lines alone are not the aggregate", "cpu0 1 2 3 4 5 6 7 8\ncpu1 1 2 3 4 5 6 7 8\n",
       sys::CpuStat{}},
      {"CRLF lines and a later line overwrites", "cpu 1 1 1 1 1 1 1 1\r\ncpu 2 2 2 2 2 2 2 2\r\n",
       sys::CpuStat{2, 2, 2, 2, 2, 2, 2, 2, no, no}},
      {"leading plus accepted", "ctxt +12\n", sys::CpuStat{.ctxt = 12}},
      {"intr without a number is ignored", "intr \nctxt 3\n", sys::CpuStat{.ctxt = 3}},
      {"empty text", "", sys::CpuStat{}},
      {"letter in a time", "cpu 1 2 x 4 5 6 7 8\n", std::nullopt},
      {"minus sign", "cpu 1 2 3 4 5 6 -7 8\n", std::nullopt},
      {"invalid steal", "cpu 1 2 3 4 5 6 7 8x 9\n", std::nullopt},
      {"overflow", "ctxt 18446744073709551616\n", std::nullopt},
      {"lone plus in intr", "intr + 3\n", std::nullopt},
      {"NUL before a number", std::string("ctxt ") + '\0' + "3\n", std::nullopt},
      {"invalid guest times are never read", "cpu 1 2 3 4 5 6 7 8 bad bad\n",
       sys::CpuStat{1, 2, 3, 4, 5, 6, 7, 8, no, no}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sys::parse_proc_stat(c.text), c.expected) << c.name;
  }
}

// Only "cpu" followed by plain digits is a per-CPU line, so "cpux" and "cpu+4" are skipped, as is
// the aggregate. A line with four values, such as cpu3, is enough.
TEST(ProcStat, PerCpuLinesInKernelOrder) {
  // cpu2 is offline; cpu10 sorts after cpu3 by number, not text.
  const std::string text =
      "cpu  9 9 9 9 9 9 9 9\n"
      "cpu10 1 0 0 9 0 0 0 0\n"
      "cpu0 10 1 2 80 5 1 1 0 7 7\n"
      "cpu3 4 0 0 6\n"
      "cpux 1 1 1 1\n"
      "cpu+4 1 1 1 1\n"
      "intr 1\n";
  // Each entry is kernel number, busy, total. For cpu0, busy is 10+1+2+1+1+0 = 15, and the total
  // adds idle 80 and iowait 5, giving 100. Guest values are left out.
  const std::vector<sys::CpuTimes> expected = {
      {0, 15, 100},  // busy = user nice system irq softirq steal; idle + iowait = 85
      {3, 4, 10},
      {10, 1, 10},
  };
  EXPECT_EQ(sys::parse_per_cpu_times(text), expected);
  // One CPU line that cannot be read makes the whole reading nothing, as for the aggregate.
  for (const char* bad : {"cpu1 1 x 0 0\n", "cpu5 1 1 1\n", "cpu6 \xff 1 1 1\n"}) {
    // The bad lines are a letter, only three values, and a byte that is not UTF-8.
    EXPECT_EQ(sys::parse_per_cpu_times(text + bad), std::nullopt) << bad;
  }
}

// Usage is 100 × Δbusy / Δtotal. For the quarter-busy case, (125−100)/(1100−1000) gives 25%. When
// the total does not change, or goes backwards, the result is 0.
TEST(ProcStat, UsageBetweenReadingsNeverDividesByZero) {
  struct Case {
    const char* name;
    sys::CpuTimes prev, cur;
    float expected;
  } cases[] = {
      {"quarter busy", {0, 100, 1000}, {0, 125, 1100}, 25.0f},
      {"no time passed", {0, 100, 1000}, {0, 100, 1000}, 0.0f},
      {"counters went backwards", {0, 100, 1000}, {0, 50, 500}, 0.0f},
      {"all busy", {0, 0, 0}, {0, 10, 10}, 100.0f},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(sys::cpu_usage_percent(c.prev, c.cur), c.expected) << c.name;
  }
}

TEST(LoadAverage, ParsesFirstThreeFields) {
  EXPECT_EQ(sys::parse_loadavg("0.52 1.50 12.25 3/1234 5678\n"),
            (sys::LoadAverage{0.52, 1.5, 12.25}));
  // A reading needs three finite, non-negative fields. Fewer fields, text, a sign, nan or inf
  // gives nothing.
  for (const char* bad : {"", "0.5 0.5", "0.5 x 0.5", "-1 0 0", "nan 0 0", "inf 1 1"}) {
    EXPECT_EQ(sys::parse_loadavg(bad), std::nullopt) << bad;
  }
}

// The first field is cut toward zero (12345.99 becomes 12345) and is capped at UINT64_MAX (1e30).
// A negative value, text or nan gives nothing.
TEST(Uptime, WholeSecondsOfTheFirstField) {
  struct Case {
    const char* text;
    std::optional<uint64_t> expected;
  } cases[] = {
      {"12345.99 54321.00\n", 12345},
      {"7\n", 7},
      {"0.4 1", 0},
      {"1e30 0", UINT64_MAX},
      {"", std::nullopt},
      {"-3.0 1", std::nullopt},
      {"abc 1", std::nullopt},
      {"nan 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::parse_uptime(c.text), c.expected) << c.text;
}

TEST(KernelText, FilesThatAreNotUtf8AreUnreadable) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("korven_kernel_text_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "good") << "cpu 1\n";
    std::ofstream(dir / "bad") << "cpu \xff\xfe 1\n";
  }
  EXPECT_EQ(sys::io::read_text_file((dir / "good").string()),
            std::optional<std::string>("cpu 1\n"));
  EXPECT_EQ(sys::io::read_text_file((dir / "bad").string()), std::nullopt);
  EXPECT_EQ(sys::io::read_text_file((dir / "missing").string()), std::nullopt);
  // The second argument caps the size: "good" holds 6 bytes, which is more than 3, so the read
  // gives nothing.
  EXPECT_EQ(sys::io::read_text_file((dir / "good").string(), 3), std::nullopt);
  std::filesystem::remove_all(dir);
}

TEST(KernelText, WhatAFileOverTheCapFilledIsGivenBack) {
  // A host file that never ends (a hostile tree) is read up to the cap on each worker thread
  // that meets it, and those threads live on: what each read held must not stay with it.
  constexpr std::size_t kMiB = 1024 * 1024;
  constexpr int kReaders = 3;
  const auto dir =
      std::filesystem::temp_directory_path() / ("korven_kernel_big_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "endless").string();
  { std::ofstream(path) << "cpu 1\n"; }
  std::filesystem::resize_file(path, sys::io::kMaxFileBytes + kMiB);  // sparse: cheap to make
  // Resident memory is measured around the reads, so the check below bounds what the reader
  // threads keep after they return.
  const std::size_t before = korven_test::resident_bytes();
  // Each reader must fail with EFBIG and no text, rather than return a cut-off file.
  korven_test::read_in_turn_on_live_threads(kReaders, [&] {
    const sys::io::FileRead read = sys::io::read_file_reporting(path);
    EXPECT_FALSE(read.text.has_value());
    EXPECT_EQ(read.error, EFBIG);
  });
  const std::size_t after = korven_test::resident_bytes();
  // The bound applies to the growth summed over all three readers, measured while their threads
  // are still alive.
  EXPECT_LT(after, before + 32 * kMiB)
      << before / kMiB << " MiB before, " << after / kMiB << " MiB after";
  std::filesystem::remove_all(dir);
}

TEST(SysInfo, CpuReadingsFromFixtures) {
  korven_test::HostFixture host;
  host.load("cpu/first");
  sys::SysInfo info(host.paths());
  sys::FileReader files;
  ASSERT_TRUE(info.refresh_cpu_usage(files).ok());
  const std::vector<std::string> frequencies = info.cpu_frequency_paths();
  ASSERT_EQ(frequencies.size(), 2u);
  for (std::size_t i = 0; i < frequencies.size(); ++i)
    info.take_cpu_frequency(i, files.read_text_file(frequencies[i]));
  ASSERT_EQ(info.cpus().size(), 2u);
  EXPECT_EQ(info.cpus()[0].usage_percent, 0.0f);  // one reading: no interval yet
  EXPECT_EQ(info.cpus()[0].frequency_mhz, std::optional<uint64_t>(2400));
  // The second CPU's frequency file gives no reading, so it has no frequency, while the first
  // one's does.
  EXPECT_EQ(info.cpus()[1].frequency_mhz, std::nullopt);
  EXPECT_EQ(info.load_average(files).value(), (sys::LoadAverage{0.5, 0.25, 0.125}));
  EXPECT_EQ(info.uptime_seconds(files).value(), 3600u);

  host.load("cpu/second");
  ASSERT_TRUE(info.refresh_cpu_usage(files).ok());
  ASSERT_EQ(info.cpus().size(), 2u);
  // These percentages come from the change in each CPU's counters between the "first" and "second"
  // fixtures.
  EXPECT_FLOAT_EQ(info.cpus()[0].usage_percent, 10.0f);
  EXPECT_FLOAT_EQ(info.cpus()[1].usage_percent, 30.0f);
  EXPECT_EQ(info.cpus()[0].frequency_mhz, std::optional<uint64_t>(2400));  // kept from before

  // Absent files: the CPU list stays, load and uptime read as nothing.
  host.remove("proc");
  ASSERT_TRUE(info.refresh_cpu_usage(files).ok());
  EXPECT_EQ(info.cpus().size(), 2u);
  EXPECT_EQ(info.load_average(files).value(), std::nullopt);
  EXPECT_EQ(info.uptime_seconds(files).value(), std::nullopt);

  // Files that are there but fail to read: the same, and the read's error.
  for (const char* file : {"proc/stat/x", "proc/loadavg/x", "proc/uptime/x"}) host.write(file, "");
  const auto failed = [&](const char* file) {
    return "reading " + (host.root() / file).string() + ": " + agent_core::os_error_text(EISDIR);
  };
  const agent_core::Result<void> stat = info.refresh_cpu_usage(files);
  ASSERT_FALSE(stat.ok());
  EXPECT_EQ(stat.error().render(), failed("proc/stat"));
  // A failed refresh keeps the CPU list from before.
  EXPECT_EQ(info.cpus().size(), 2u);
  const auto load = info.load_average(files);
  ASSERT_FALSE(load.ok());
  EXPECT_EQ(load.error().render(), failed("proc/loadavg"));
  const auto uptime = info.uptime_seconds(files);
  ASSERT_FALSE(uptime.ok());
  EXPECT_EQ(uptime.error().render(), failed("proc/uptime"));
}

// cpu1 is missing from stat, so the second entry is kernel CPU 2. cpu_position maps a kernel
// number to its place in cpus(), and gives nothing for a gap or for a number past the end.
TEST(SysInfo, OfflineCpuIsLookedUpByKernelNumber) {
  korven_test::HostFixture host;
  host.write("proc/stat", "cpu 3 0 0 3\ncpu0 1 0 0 1\ncpu2 2 0 0 2\n");
  sys::SysInfo info(host.paths());
  sys::FileReader files;
  ASSERT_TRUE(info.refresh_cpu_usage(files).ok());
  ASSERT_EQ(info.cpus().size(), 2u);
  EXPECT_EQ(info.cpus()[1].index, 2u);
  EXPECT_EQ(info.cpu_position(0), std::optional<std::size_t>(0));
  EXPECT_EQ(info.cpu_position(1), std::nullopt);
  EXPECT_EQ(info.cpu_position(2), std::optional<std::size_t>(1));
  EXPECT_EQ(info.cpu_position(3), std::nullopt);
}

// The argument is taken as the system's tick rate: zero or a negative value falls back to 100. The
// rate the system really reports must be positive.
TEST(SysInfo, ClockTickRateFallsBackTo100) {
  EXPECT_EQ(sys::clock_ticks_per_second(250), 250.0);
  EXPECT_EQ(sys::clock_ticks_per_second(0), 100.0);
  EXPECT_EQ(sys::clock_ticks_per_second(-1), 100.0);
  EXPECT_GT(sys::system_clock_ticks_per_second(), 0.0);
}
