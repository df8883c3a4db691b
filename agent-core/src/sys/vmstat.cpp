/*
 * Picks the pgpgin and pgpgout counters out of vmstat text and skips every other line.
 */
#include "sys/vmstat.hpp"

#include "sys/io_lines.hpp"
#include "text/format.hpp"

namespace agent_core::sys {

std::optional<PagingCounts> parse_vmstat_paging(std::string_view text) {
  PagingCounts counts;
  io::LineCursor lines(text);
  std::string_view line;
  while (lines.next(line)) {
    // Shorter lines cannot hold either prefix.
    if (line.size() < 7) continue;
    std::optional<uint64_t>* target = nullptr;
    if (line.substr(0, 7) == "pgpgin ") {
      target = &counts.pgpgin_kib;
    } else if (line.substr(0, 8) == "pgpgout ") {
      target = &counts.pgpgout_kib;
    } else {
      continue;
    }
    io::FieldCursor fields(line);
    std::string_view name, value;
    fields.next(name);
    if (!fields.next(value)) continue;
    const auto parsed = text::parse_u64(value);
    // A malformed number fails the whole parse, and a repeated line overwrites the earlier value.
    if (!parsed) return std::nullopt;
    *target = *parsed;
  }
  return counts;
}

}  // namespace agent_core::sys
