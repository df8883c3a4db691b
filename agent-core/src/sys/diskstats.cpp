/*
 * Turns /proc/diskstats into one counter set per device, in the order devices first appear.
 */
#include "sys/diskstats.hpp"

#include <unordered_map>

#include "sys/io_lines.hpp"
#include "text/format.hpp"

namespace agent_core::sys {

std::vector<std::pair<std::string, DiskStatVals>> parse_diskstats(std::string_view text) {
  std::vector<std::pair<std::string, DiskStatVals>> table;
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::string_view> fields;
  auto number = [](std::string_view field) { return io::parse_kernel_u64(field); };
  io::LineCursor lines(text);
  std::string_view line;
  while (lines.next(line)) {
    io::split_fields(line, fields);
    if (fields.size() < 14) continue;
    // Indexes are zero-based: fields 0 to 2 are major, minor and name, so fields[3] is the first
    // counter, reads completed.
    DiskStatVals vals{number(fields[3]), number(fields[5]), number(fields[7]), number(fields[9]),
                      number(fields[12])};
    std::string name = text::sanitize_utf8(fields[2]);
    // The map only records each name's slot in table, so a repeated name overwrites its values in
    // place.
    auto [it, inserted] = index.try_emplace(name, table.size());
    if (inserted) {
      table.emplace_back(std::move(name), vals);
    } else {
      table[it->second].second = vals;
    }
  }
  return table;
}

}  // namespace agent_core::sys
