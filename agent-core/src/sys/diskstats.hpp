#pragma once
// "/proc/diskstats": per block device, the counters the disk collector turns into rates.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent_core::sys {

struct DiskStatVals {
  uint64_t reads = 0;            // field 3: reads completed
  uint64_t sectors_read = 0;     // field 5: 512-byte sectors read
  uint64_t writes = 0;           // field 7: writes completed
  uint64_t sectors_written = 0;  // field 9
  uint64_t io_ms = 0;            // field 12: milliseconds spent doing I/O

  bool operator==(const DiskStatVals&) const = default;
};

// One entry per device name, in the order names first appear; a later line for the same name
// replaces the values. Lines with fewer than 14 fields are ignored; an invalid number reads
// as 0. Names are made valid UTF-8.
std::vector<std::pair<std::string, DiskStatVals>> parse_diskstats(std::string_view text);

}  // namespace agent_core::sys
