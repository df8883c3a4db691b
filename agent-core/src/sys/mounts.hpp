#pragma once
// Mounted file systems ("/proc/mounts") and their space (statvfs), for the disk collector.
// Only local disks are listed: a pseudo or network file system has no disk behind it, and a
// stuck network mount must not be asked for its space at all.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent_core::sys {

struct MountEntry {
  std::string device;       // first field, octal escapes decoded
  std::string mount_point;  // second field, octal escapes decoded (may hold invalid UTF-8)
  std::string fs_type;
};

// Every well-formed line (at least three fields), in file order.
std::vector<MountEntry> parse_mounts(std::string_view text);

// True for a file system backed by a block device ("/dev/...") that is not a pseudo, overlay,
// FUSE or network file system.
bool is_local_disk_mount(const MountEntry& entry);

// parse_mounts filtered by is_local_disk_mount.
std::vector<MountEntry> parse_local_disk_mounts(std::string_view text);

struct SpaceInfo {
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
};

// Asks one mount point for its space; nullopt when it does not answer. May block.
using SpaceProbe = std::function<std::optional<SpaceInfo>(const std::string& mount_point)>;

// The real probe: statvfs, blocks times fragment size, saturating.
SpaceProbe statvfs_probe();

}  // namespace agent_core::sys
