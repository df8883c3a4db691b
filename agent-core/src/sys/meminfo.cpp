/*
 * Builds a name-to-value map from meminfo style lines. Both file layouts share one parser that
 * differs only in which field holds the name, and the lookup helpers read that map.
 */
#include "sys/meminfo.hpp"

#include <array>

#include "sys/io_lines.hpp"
#include "text/format.hpp"

namespace agent_core::sys {

namespace {

MeminfoTable parse_table(std::string_view text, std::size_t name_field) {
  MeminfoTable table;
  io::LineCursor lines(text);
  std::string_view line;
  // For "MemTotal:  16384 kB" with name_field 0, only fields 0 and 1 are read, the name becomes
  // "MemTotal" and the value 16384.
  const std::size_t value_field = name_field + 1;
  while (lines.next(line)) {
    std::array<std::string_view, 4> fields{};
    std::size_t count = 0;
    io::FieldCursor cursor(line);
    while (count <= value_field && cursor.next(fields[count])) ++count;
    if (count <= value_field) continue;
    std::string_view name = fields[name_field];
    while (!name.empty() && name.back() == ':') name.remove_suffix(1);
    const auto value = text::parse_u64(fields[value_field]);
    auto it = table.find(name);
    // A name seen for the first time is stored even when its value is invalid, so meminfo_lists
    // still finds it; a later invalid value never wipes out a valid one.
    if (it == table.end()) {
      table.emplace(std::string(name), value);
    } else if (value) {
      it->second = value;
    }
  }
  return table;
}

}  // namespace

MeminfoTable parse_meminfo(std::string_view text) {
  return parse_table(text, 0);
}

MeminfoTable parse_node_meminfo(std::string_view text) {
  return parse_table(text, 2);
}

std::optional<uint64_t> meminfo_value(const MeminfoTable& table, std::string_view name) {
  const auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

bool meminfo_lists(const MeminfoTable& table, std::string_view name) {
  return table.find(name) != table.end();
}

}  // namespace agent_core::sys
