#pragma once
// Reader of the paging counters of /proc/vmstat.
#include <cstdint>
#include <optional>
#include <string_view>

namespace agent_core::sys {

// Pages paged in and out, in KiB as the kernel counts them; a missing line reads as 0.
struct PagingCounts {
  uint64_t pgpgin_kib = 0;
  uint64_t pgpgout_kib = 0;
  bool operator==(const PagingCounts&) const = default;
};

// Nothing when a "pgpgin " or "pgpgout " line holds an invalid number.
std::optional<PagingCounts> parse_vmstat_paging(std::string_view text);

}  // namespace agent_core::sys
