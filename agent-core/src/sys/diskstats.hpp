#pragma once
// "/proc/diskstats": per block device, the counters the disk collector turns into rates.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent_core::sys {

// Nothing for a field whose number is invalid.
struct DiskStatVals {
  std::optional<uint64_t> reads;            // field 3: reads completed
  std::optional<uint64_t> sectors_read;     // field 5: 512-byte sectors read
  std::optional<uint64_t> writes;           // field 7: writes completed
  std::optional<uint64_t> sectors_written;  // field 9
  std::optional<uint64_t> io_ms;            // field 12: milliseconds spent doing I/O

  bool operator==(const DiskStatVals&) const = default;
};

// One entry per device name, in the order names first appear; a later line for the same name
// replaces the values. Lines with fewer than 14 fields are ignored. Names are made valid UTF-8.
std::vector<std::pair<std::string, DiskStatVals>> parse_diskstats(std::string_view text);

}  // namespace agent_core::sys
