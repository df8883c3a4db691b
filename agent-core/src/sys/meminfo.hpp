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

// Name to value; a name whose every line held an invalid value has nothing.
using MeminfoTable = std::map<std::string, std::optional<uint64_t>, std::less<>>;

// "Name: value kB" lines: the name is field 0 without its trailing colons, the value field 1.
// A line with fewer than two fields is skipped, and so is the value of a line where it is
// invalid; a later valid value for a name replaces an earlier one.
MeminfoTable parse_meminfo(std::string_view text);

// "Node N Name: value kB" lines: the name is field 2, the value field 3; otherwise as above.
MeminfoTable parse_node_meminfo(std::string_view text);

// Nothing when the name is missing or its value invalid.
std::optional<uint64_t> meminfo_value(const MeminfoTable& table, std::string_view name);
// Whether the file has a line of this name, valid or not.
bool meminfo_lists(const MeminfoTable& table, std::string_view name);

// A KiB figure in bytes; one too large for the range reads as the largest value.
inline uint64_t kib_to_bytes(uint64_t kib) {
  return saturating_mul(kib, 1024);
}

// meminfo_value in bytes.
inline std::optional<uint64_t> meminfo_bytes(const MeminfoTable& table, std::string_view name) {
  const auto kib = meminfo_value(table, name);
  if (!kib) return std::nullopt;
  return kib_to_bytes(*kib);
}

}  // namespace agent_core::sys
