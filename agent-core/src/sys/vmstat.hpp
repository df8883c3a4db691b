#pragma once
// Reader of the paging counters of /proc/vmstat.
#include <cstdint>
#include <optional>
#include <string_view>

namespace agent_core::sys {

// Pages paged in and out, in KiB as the kernel counts them; nothing for a missing line.
struct PagingCounts {
  std::optional<uint64_t> pgpgin_kib;
  std::optional<uint64_t> pgpgout_kib;
  bool operator==(const PagingCounts&) const = default;
};

// Nothing when a "pgpgin " or "pgpgout " line holds an invalid number.
std::optional<PagingCounts> parse_vmstat_paging(std::string_view text);

}  // namespace agent_core::sys
