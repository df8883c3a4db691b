#include <gtest/gtest.h>

#include "support/fixture_tree.hpp"
#include "sys/diskstats.hpp"
#include "sys/fd_mount.hpp"
#include "sys/mounts.hpp"

namespace agent_core::sys {
namespace {

TEST(Diskstats, FieldPositionsAndLineLengths) {
  // 14 fields (old kernels), 20 fields (newer kernels) read by the same positions; 13 fields
  // are too few.
  const char* text =
      "   8       0 sda 100 5 2000 30 200 7 4000 60 0 900 1000\n"
      " 259       0 nvme0n1 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n"
      "   8      16 sdb 1 2 3 4 5 6 7 8 9 10\n";
  auto table = parse_diskstats(text);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].first, "sda");
  EXPECT_EQ(table[0].second, (DiskStatVals{100, 2000, 200, 4000, 900}));
  EXPECT_EQ(table[1].first, "nvme0n1");
  EXPECT_EQ(table[1].second, (DiskStatVals{1, 3, 5, 7, 10}));
}

TEST(Diskstats, InvalidNumbersAreNoValuesAndLaterLinesReplace) {
  const char* text =
      "8 0 sda 10 0 20 0 30 0 40 0 0 50 0\n"
      "8 1 sda1 -1 0 x 0 +7 0 99999999999999999999 0 0 1.5 0\r\n"
      "8 0 sda 11 0 21 0 31 0 41 0 0 51 0\n";
  auto table = parse_diskstats(text);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].first, "sda");
  EXPECT_EQ(table[0].second, (DiskStatVals{11, 21, 31, 41, 51}));
  EXPECT_EQ(table[1].first, "sda1");
  EXPECT_EQ(table[1].second,
            (DiskStatVals{std::nullopt, std::nullopt, 7, std::nullopt, std::nullopt}));
}

TEST(Mounts, EscapesAndFilter) {
  const char* text =
      "/dev/sda1 / ext4 rw,relatime 0 0\n"
      "proc /proc proc rw 0 0\n"
      "sysfs /sys sysfs rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "overlay /var/lib/docker/x overlay rw 0 0\n"
      "server:/export /mnt/nfs nfs4 rw 0 0\n"
      "/dev/sdc1 /mnt/odd nfs rw 0 0\n"
      "//host/share /mnt/smb cifs rw 0 0\n"
      "sshfs#me@h: /mnt/ssh fuse.sshfs rw 0 0\n"
      "/dev/sdd1 /mnt/fuse fuse.ntfs rw 0 0\n"
      "/dev/sdb1 /mnt/ntfs fuseblk rw 0 0\n"
      "/dev/mapper/vg-data /srv/my\\040data xfs rw 0 0\n"
      "/dev/nvme0n1p1 /boot/efi vfat rw 0 0\n"
      "short line\n";
  auto all = parse_mounts(text);
  EXPECT_EQ(all.size(), 13u);
  auto local = parse_local_disk_mounts(text);
  std::vector<std::string> points;
  for (const auto& m : local) points.push_back(m.mount_point);
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/mnt/ntfs", "/srv/my data", "/boot/efi"}));
  EXPECT_EQ(local[2].device, "/dev/mapper/vg-data");
}

TEST(Mounts, BackslashEscapesOnlyWhenThreeOctalDigits) {
  auto mounts = parse_mounts("/dev/sda1 /a\\134b\\011c\\9x\\12 ext4 rw 0 0\n");
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].mount_point, "/a\\b\tc\\9x\\12");
}

// Only space, tab, line feed and backslash are escaped; other control characters stand raw in a
// mount point, so distinct mounts must not be cut at them into one.
TEST(Mounts, RawControlCharactersStayInTheMountPoint) {
  auto mounts = parse_mounts(
      "/dev/sda1 /m/a\vb ext4 rw 0 0\n/dev/sda1 /m/a\fb ext4 rw 0 0\n/dev/sda1 /m/a\rb ext4 rw 0 "
      "0\n");
  std::vector<std::string> points;
  for (const auto& m : mounts) points.push_back(m.mount_point);
  EXPECT_EQ(points, (std::vector<std::string>{"/m/a\vb", "/m/a\fb", "/m/a\rb"}));
  for (const auto& m : mounts) EXPECT_EQ(m.fs_type, "ext4");
}

// The mount id of a descriptor's fdinfo, its field anywhere among the others; nothing for a field
// missing, empty, not a number or followed by more.
TEST(Mounts, FdinfoMountId) {
  struct Case {
    const char* text;
    std::optional<uint64_t> id;
  } cases[] = {
      {"pos:\t0\nflags:\t0100000\nmnt_id:\t23\nino:\t3\n", 23},
      {"mnt_id:\t18446744073709551615", UINT64_MAX},
      {"pos:\t0\nflags:\t0100000\n", std::nullopt},
      {"mnt_id:\t\n", std::nullopt},
      {"mnt_id:\t-1\n", std::nullopt},
      {"mnt_id:\t18446744073709551616\n", std::nullopt},
      {"mnt_id:\t23 24\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_fdinfo_mount_id(c.text), c.id) << c.text;
  // The process's own descriptors are told.
  EXPECT_TRUE(fdinfo_mount_id(0) || fdinfo_mount_id(1) || fdinfo_mount_id(2));
}

TEST(Mounts, StatvfsProbeAnswersForADirectoryAndNotForAMissingOne) {
  korven_test::FixtureTree tree;
  auto probe = statvfs_probe();
  auto space = probe(tree.path());
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(space->total_bytes, 0u);
  EXPECT_LE(space->available_bytes, space->total_bytes);
  EXPECT_FALSE(probe(tree.path("missing")).has_value());
}

}  // namespace
}  // namespace agent_core::sys
