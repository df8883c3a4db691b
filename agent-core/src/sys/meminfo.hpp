#pragma once
// Readers of /proc/meminfo and of a NUMA node's meminfo file. Values stay in KiB, as the
// kernel writes them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/saturating.hpp"

namespace agent_core::sys {

using MeminfoTable = std::map<std::string, uint64_t, std::less<>>;

// "Name: value kB" lines: the name is field 0 without its trailing colons, the value field 1.
// A line with fewer than two fields or an invalid value is skipped; a later line with the same
// name replaces an earlier one.
MeminfoTable parse_meminfo(std::string_view text);

// "Node N Name: value kB" lines: the name is field 2, the value field 3; otherwise as above.
MeminfoTable parse_node_meminfo(std::string_view text);

std::optional<uint64_t> meminfo_value(const MeminfoTable& table, std::string_view name);

// A KiB figure in bytes; one too large for the range reads as the largest value.
inline uint64_t kib_to_bytes(uint64_t kib) {
  return saturating_mul(kib, 1024);
}

}  // namespace agent_core::sys
