/*
 * Tests for the power and temperature readers. They cover RAPL zones under class/powercap, energy
 * deltas that wrap, hwmon chips with their power inputs and temperature sensors, the numbers those
 * files hold, natural ordering, and the rule for reading power from IPMI output. zones_of and
 * chips_of list a directory and read each entry, as the collector does one entry at a time. The
 * tests run them over the shared power fixture, or over trees built in the test.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "support/fixture_tree.hpp"
#include "sys/hwmon.hpp"
#include "sys/io_lines.hpp"
#include "sys/ipmi_sdr.hpp"
#include "sys/powercap.hpp"

namespace agent_core::sys {
namespace {

// The root is given by the KORVEN_FIXTURES_DIR macro.
const std::string kPowerFixture = std::string(KORVEN_FIXTURES_DIR) + "/power";

// Every entry of the powercap directory that is a zone, and every hwmon chip, in listing order:
// the readings the collector makes one by one, here on one reader.
std::vector<RaplZoneFiles> zones_of(const HostPaths& paths, FileReader& files) {
  std::vector<RaplZoneFiles> zones;
  const std::string dir = powercap_dir(paths);
  // A directory that cannot be listed counts as having no entries, so a missing tree gives an
  // empty list rather than an error.
  for (const auto& entry : files.list_dir(dir).value_or(std::vector<std::string>{}))
    if (auto zone = read_rapl_zone(dir, entry, files)) zones.push_back(std::move(*zone));
  return zones;
}

std::vector<HwmonChip> chips_of(const HostPaths& paths, FileReader& files) {
  std::vector<HwmonChip> chips;
  const std::string dir = hwmon_dir(paths);
  for (const auto& entry : files.list_dir(dir).value_or(std::vector<std::string>{}))
    chips.push_back(read_hwmon_chip(dir, entry, files));
  return chips;
}

TEST(Powercap, ZonesAreFoundThroughTheClassLinks) {
  FileReader files;
  HostPaths paths{"/nonexistent-proc", kPowerFixture + "/sys"};
  auto zones = zones_of(paths, files);
  // The control-type entry "intel-rapl" has no counter; the subzones sit beside their parent;
  // a zone without a name file is named by its entry; names are trimmed.
  ASSERT_EQ(zones.size(), 4u);
  EXPECT_EQ(zones[0].name, "package-0");
  EXPECT_EQ(zones[1].name, "core");
  EXPECT_EQ(zones[2].name, "uncore");
  EXPECT_EQ(zones[3].name, "intel-rapl:1");
  // The paths are built from the class directory and the entry name, not from wherever the link
  // points.
  EXPECT_EQ(zones[0].energy_path, kPowerFixture + "/sys/class/powercap/intel-rapl:0/energy_uj");
  EXPECT_EQ(zones[0].max_energy_range_path,
            kPowerFixture + "/sys/class/powercap/intel-rapl:0/max_energy_range_uj");
  EXPECT_TRUE(zones_of(HostPaths{"/p", "/nonexistent-sys"}, files).empty());
}

// Zone "a" has an energy counter but no max_energy_range_uj, so it is left out.
TEST(Powercap, ZoneWithoutMaximumFileIsLeftOut) {
  FileReader files;
  korven_test::FixtureTree tree;
  tree.write("class/powercap/a/energy_uj", "1\n");
  tree.write("class/powercap/b/energy_uj", "1\n");
  tree.write("class/powercap/b/max_energy_range_uj", "10\n");
  auto zones = zones_of(HostPaths{"/p", tree.path()}, files);
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0].name, "b");
}

// When the counter rises, the delta is cur − prev. When it drops, a range is needed: 1000 − 900 +
// 50 gives 150. Without a range, or with one too small to explain the drop, the delta is 0.
TEST(Powercap, EnergyDeltaWithWrapAround) {
  struct Case {
    uint64_t prev, cur;
    std::optional<uint64_t> max;
    uint64_t expected;
  };
  const Case cases[] = {
      {1'000'000, 5'000'000, 262143328850, 4'000'000},
      {900, 50, 1000, 150},
      {900, 50, std::nullopt, 0},
      {900, 50, 800, 0},  // range too small to explain the drop
      {900, 50, 850, 0},  // exactly the drop: wrapped by a whole range
      {7, 7, 1000, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rapl_energy_delta(c.prev, c.cur, c.max), c.expected) << c.prev << " -> " << c.cur;
  }
}

// Only hwmon3 in the fixture has power inputs. The inputs are listed in natural order, and the
// paths are given under the class entry.
TEST(Hwmon, PowerInputsInNaturalOrderThroughLinks) {
  FileReader files;
  HostPaths paths{"/p", kPowerFixture + "/sys"};
  std::vector<std::string> inputs;
  for (const auto& chip : chips_of(paths, files))
    inputs.insert(inputs.end(), chip.power_inputs.begin(), chip.power_inputs.end());
  const std::string dir = kPowerFixture + "/sys/class/hwmon/hwmon3/";
  EXPECT_EQ(inputs, (std::vector<std::string>{dir + "power1_input", dir + "power2_input"}));
}

// Each label is the chip's name followed by the input's label, or by its stem when there is no
// label file. Readings are millidegrees turned into degrees.
TEST(Hwmon, TemperatureSensorsAndReadings) {
  FileReader files;
  HostPaths paths{"/p", kPowerFixture + "/sys"};
  auto sensors = temperature_sensors(chips_of(paths, files));
  std::vector<std::string> labels;
  for (const auto& s : sensors) labels.push_back(s.label);
  // hwmon2 before hwmon3 before hwmon10; temp2 before temp10.
  EXPECT_EQ(labels, (std::vector<std::string>{"coretemp Package id 0", "coretemp Core 0",
                                              "coretemp Core 8", "acpitz temp1", "acpitz temp2"}));
  ASSERT_EQ(sensors.size(), 5u);
  EXPECT_EQ(read_temperature(sensors[0], files), 45.0f);
  EXPECT_EQ(read_temperature(sensors[1], files), 43.5f);
  EXPECT_EQ(read_temperature(sensors[3], files), -2.5f);
  // Listed, but gives no reading.
  EXPECT_EQ(read_temperature(sensors[4], files), std::nullopt);
}

// The plain "name label" is kept unless another chip with the same name also has temperatures. In
// that case the hwmon entry name is added, even when the two chips share a device link. Two inputs
// with the same label on one chip each get their stem added as well.
TEST(Hwmon, EveryTemperatureInputHasALabelOfItsOwn) {
  FileReader files;
  korven_test::FixtureTree tree;
  auto chip = [&](const std::string& entry, const std::string& name) {
    tree.write("class/hwmon/" + entry + "/name", name + "\n");
  };
  auto input = [&](const std::string& entry, const std::string& stem, const std::string& label) {
    tree.write("class/hwmon/" + entry + "/" + stem + "_input", "40000\n");
    if (!label.empty()) tree.write("class/hwmon/" + entry + "/" + stem + "_label", label + "\n");
  };
  // Two drives named alike without device links: only their hwmon entries tell them apart.
  chip("hwmon0", "drivetemp");
  input("hwmon0", "temp1", "");
  chip("hwmon1", "drivetemp");
  input("hwmon1", "temp1", "");
  // Two chips of one device under one name: the device does not tell them apart either.
  chip("hwmon2", "pmbus");
  input("hwmon2", "temp1", "");
  tree.symlink("../../devices/i2c-1/1-0040", "class/hwmon/hwmon2/device");
  chip("hwmon3", "pmbus");
  input("hwmon3", "temp1", "");
  tree.symlink("../../devices/i2c-1/1-0040", "class/hwmon/hwmon3/device");
  // A chip whose name another chip shares only without temperatures keeps the plain label; two
  // inputs labelled alike each take their stem.
  chip("hwmon4", "k10temp");
  input("hwmon4", "temp1", "Tctl");
  input("hwmon4", "temp3", "Tccd");
  input("hwmon4", "temp4", "Tccd");
  tree.symlink("../../devices/pci0000:00/0000:00:18.3", "class/hwmon/hwmon4/device");
  chip("hwmon5", "k10temp");
  // hwmon5 shares hwmon4's name but has only a power input, so hwmon4's labels stay plain.
  tree.write("class/hwmon/hwmon5/power1_input", "1\n");

  std::vector<std::string> labels;
  for (const auto& s : temperature_sensors(chips_of(HostPaths{"/p", tree.path()}, files)))
    labels.push_back(s.label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"drivetemp hwmon0 temp1", "drivetemp hwmon1 temp1",
                                      "pmbus hwmon2 temp1", "pmbus hwmon3 temp1", "k10temp Tctl",
                                      "k10temp Tccd temp3", "k10temp Tccd temp4"}));
}

// The value is an integer divided by 1000. Whitespace around it and a sign are allowed; a
// fraction, an empty text or a lone sign gives nothing.
TEST(Hwmon, Millidegrees) {
  EXPECT_EQ(parse_millidegrees("45000\n"), 45.0f);
  EXPECT_EQ(parse_millidegrees(" -1500 "), -1.5f);
  EXPECT_EQ(parse_millidegrees("+20000"), 20.0f);
  EXPECT_EQ(parse_millidegrees("45.5"), std::nullopt);
  EXPECT_EQ(parse_millidegrees(""), std::nullopt);
  EXPECT_EQ(parse_millidegrees("-"), std::nullopt);
}

// Whitespace around the number is trimmed and a leading plus is accepted. A minus sign, a second
// field, an empty text or a value past UINT64_MAX gives nothing.
TEST(SysfsNumbers, TrimmedStrictUnsigned) {
  EXPECT_EQ(io::parse_sysfs_u64(" 123\n"), 123u);
  EXPECT_EQ(io::parse_sysfs_u64("+5"), 5u);
  EXPECT_EQ(io::parse_sysfs_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(io::parse_sysfs_u64("18446744073709551616"), std::nullopt);
  EXPECT_EQ(io::parse_sysfs_u64("-1"), std::nullopt);
  EXPECT_EQ(io::parse_sysfs_u64("1 2"), std::nullopt);
  EXPECT_EQ(io::parse_sysfs_u64("\n"), std::nullopt);
}

// Runs of digits compare by value, so hwmon2 comes before hwmon10. "x01" and "x1" have equal
// values, yet exactly one must come first, so the order stays strict.
TEST(NaturalOrder, DigitRunsCompareByValue) {
  EXPECT_TRUE(io::natural_less("hwmon2", "hwmon10"));
  EXPECT_FALSE(io::natural_less("hwmon10", "hwmon2"));
  EXPECT_TRUE(io::natural_less("intel-rapl:0", "intel-rapl:0:0"));
  EXPECT_TRUE(io::natural_less("intel-rapl:0:1", "intel-rapl:1"));
  EXPECT_TRUE(io::natural_less("a", "b"));
  EXPECT_FALSE(io::natural_less("x01", "x01"));
  EXPECT_NE(io::natural_less("x01", "x1"), io::natural_less("x1", "x01"));
}

// In each line, the last whitespace-separated word ending in W decides. If that word is a finite
// number before the W, the first such line wins. Otherwise the whole line is passed over, even
// when an earlier word on it would have read, so "B 30W xW" is skipped. "168 Watts" has no word
// ending in W.
TEST(IpmiSdr, NodePowerLineRule) {
  struct Case {
    const char* name;
    const char* output;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"plain watts word", "PSU1 Power | 30h | ok | 10.1 | 168W\n", 168.0},
      {"spelled-out unit has no word ending in W",
       "Pwr Consumption  | 63h | ok |  7.1 | 168 Watts\n", std::nullopt},
      {"first line with a number wins", "Pwr Consumption | 168 Watts\nPSU1 | 200W\nPSU2 | 300W\n",
       200.0},
      {"last W word of a line decides, even when it is no number", "A 10W 20W\nB 30W xW\nC 40W\n",
       20.0},
      {"line whose last W word fails is passed over", "B 30W xW\nC 40W\n", 40.0},
      {"fraction and exponent", "Total 2.5e2W\n", 250.0},
      {"negative reading", "Odd -5W\n", -5.0},
      {"CRLF lines", "X | 12.5W\r\n", 12.5},
      {"bare W is not a number", "X W\n", std::nullopt},
      {"infinity is not a reading", "X infW\nY 7W\n", 7.0},
      {"nan is not a reading", "X nanW\n", std::nullopt},
      {"invalid UTF-8 around the number", "\xff\xfe 99W\n", 99.0},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ipmi_power_watts(c.output), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace agent_core::sys
