/*
 * Turns /proc/net/dev into one counter row per interface, and keeps first-seen order through a
 * side map from each name to its row position.
 */
#include "sys/net_dev.hpp"

#include <unordered_map>

#include "sys/io_lines.hpp"
#include "text/format.hpp"

namespace agent_core::sys {

std::vector<NetDevLine> parse_net_dev(std::string_view text) {
  std::vector<NetDevLine> table;
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::string_view> fields;
  int line_number = 0;
  io::LineCursor lines(text);
  std::string_view line;
  while (lines.next(line)) {
    // The first two lines are the column headings, never interface rows.
    if (line_number++ < 2) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    io::split_fields(line.substr(colon + 1), fields);
    if (fields.size() < 16) continue;
    NetDevLine entry;
    entry.name = text::sanitize_utf8(io::trim(line.substr(0, colon)));
    for (std::size_t i = 0; i < 16; ++i) entry.fields[i] = io::parse_kernel_u64(fields[i]);
    // A repeated name overwrites the counters of its existing row and leaves its position
    // unchanged.
    auto [it, inserted] = index.try_emplace(entry.name, table.size());
    if (inserted) {
      table.push_back(std::move(entry));
    } else {
      table[it->second].fields = entry.fields;
    }
  }
  return table;
}

}  // namespace agent_core::sys
