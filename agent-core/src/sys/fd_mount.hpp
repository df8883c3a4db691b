#pragma once
// The mount an open descriptor lies on, as /proc/self/fdinfo shows it: for where statx does not
// tell it (a filter of system calls refusing statx, or a kernel without its mount id).
#include <cstdint>
#include <optional>
#include <string_view>

namespace agent_core::sys {

// The "mnt_id:" field of a descriptor's fdinfo text; nothing without a valid one.
std::optional<uint64_t> parse_fdinfo_mount_id(std::string_view text);

// The id of the mount that what `fd` has open lies on (the id statx tells), or nothing when
// /proc does not tell it.
std::optional<uint64_t> fdinfo_mount_id(int fd);

}  // namespace agent_core::sys
