#include "sys/mounts.hpp"

#include <sys/statvfs.h>

#include <array>

#include "base/saturating.hpp"
#include "sys/io_lines.hpp"

namespace agent_core::sys {
namespace {

// The kernel writes space, tab, newline and backslash in mount fields as \ooo.
std::string decode_octal_escapes(std::string_view field) {
  auto is_octal = [](char d) { return d >= '0' && d <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (value <= 0xff) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

// The fields of a mounts line are parted by single spaces, the only blank the kernel leaves
// unescaped there: a vertical tab, form feed or carriage return in a mount point is part of it.
void split_on_spaces(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    if (end > start) out.push_back(line.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

std::vector<MountEntry> parse_mounts(std::string_view text) {
  std::vector<MountEntry> mounts;
  std::vector<std::string_view> fields;
  io::LineCursor lines(text);
  std::string_view line;
  while (lines.next(line)) {
    split_on_spaces(line, fields);
    if (fields.size() < 3) continue;
    mounts.push_back(MountEntry{decode_octal_escapes(fields[0]), decode_octal_escapes(fields[1]),
                                std::string(fields[2])});
  }
  return mounts;
}

bool is_local_disk_mount(const MountEntry& entry) {
  if (!entry.device.starts_with("/dev/")) return false;
  const std::string_view type = entry.fs_type;
  // Pseudo, layered and network file systems: no local disk of their own behind them.
  static constexpr std::array<std::string_view, 12> kExcluded = {
      "proc", "sysfs", "tmpfs", "devtmpfs",  "overlay", "cifs",
      "smb3", "smbfs", "ceph",  "glusterfs", "9p",      "fuse"};
  for (auto excluded : kExcluded) {
    if (type == excluded) return false;
  }
  // nfs, nfs4 and every FUSE flavour ("fuse.sshfs"); "fuseblk" stays: it is a local disk.
  if (type.starts_with("nfs") || type.starts_with("fuse.")) return false;
  return true;
}

std::vector<MountEntry> parse_local_disk_mounts(std::string_view text) {
  std::vector<MountEntry> all = parse_mounts(text);
  std::vector<MountEntry> local;
  local.reserve(all.size());
  for (auto& entry : all) {
    if (is_local_disk_mount(entry)) local.push_back(std::move(entry));
  }
  return local;
}

SpaceProbe statvfs_probe() {
  return [](const std::string& mount_point) -> std::optional<SpaceInfo> {
    struct statvfs info {};
    if (::statvfs(mount_point.c_str(), &info) != 0) return std::nullopt;
    uint64_t fragment = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    return SpaceInfo{saturating_mul(info.f_blocks, fragment),
                     saturating_mul(info.f_bavail, fragment)};
  };
}

}  // namespace agent_core::sys
