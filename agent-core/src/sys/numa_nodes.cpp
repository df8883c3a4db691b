/*
 * Parses the NUMA node files and gathers each node directory entry's id, CPU list and file paths.
 * distance_targets then maps distance row positions to node ids by sorting the numeric ids.
 */
#include "sys/numa_nodes.hpp"

#include <algorithm>
#include <utility>

#include "sys/io_lines.hpp"
#include "text/format.hpp"

namespace agent_core::sys {

std::vector<uint64_t> parse_cpulist(std::string_view text) {
  std::vector<uint64_t> cpus;
  // Items are parsed one at a time between commas: "0-3,8" expands to 0, 1, 2, 3 and then 8. An
  // empty text yields a single empty item that fails to parse and adds nothing.
  std::string_view rest = io::trim(text);
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const auto dash = item.find('-');
    std::optional<uint64_t> start, end;
    if (dash == std::string_view::npos) {
      start = end = text::parse_u64(item);
    } else {
      start = text::parse_u64(item.substr(0, dash));
      end = text::parse_u64(item.substr(dash + 1));
    }
    if (start && end && *start <= *end && *end <= kMaxCpuIndex) {
      for (uint64_t cpu = *start; cpu <= *end && cpus.size() < kMaxCpuListEntries; ++cpu) {
        cpus.push_back(cpu);
      }
    }
    // The cap is checked both inside the range loop and here, so a huge range stops the whole list
    // and not just that item.
    if (comma == std::string_view::npos || cpus.size() >= kMaxCpuListEntries) break;
    rest.remove_prefix(comma + 1);
  }
  return cpus;
}

std::vector<std::optional<double>> parse_distance_row(std::string_view text) {
  std::vector<std::optional<double>> row;
  io::FieldCursor fields(text);
  std::string_view field;
  while (fields.next(field)) row.push_back(text::parse_f64(field));
  return row;
}

std::optional<std::string> numa_node_id(std::string_view entry_name) {
  constexpr std::string_view kPrefix = "node";
  if (entry_name.size() < kPrefix.size() || entry_name.substr(0, kPrefix.size()) != kPrefix) {
    return std::nullopt;
  }
  while (entry_name.substr(0, kPrefix.size()) == kPrefix) entry_name.remove_prefix(kPrefix.size());
  return std::string(entry_name);
}

std::vector<std::string> distance_targets(const std::vector<NumaNodeFiles>& nodes) {
  std::vector<std::pair<uint64_t, std::string>> numbered;
  for (const NumaNodeFiles& node : nodes) {
    // Only all-digit ids are kept; an empty id fails this test and names no target.
    const bool digits = !node.id.empty() && std::all_of(node.id.begin(), node.id.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (const auto number = digits ? text::parse_u64(node.id) : std::nullopt)
      numbered.emplace_back(*number, node.id);
  }
  // Sorting by number instead of by string puts "2" before "10": ids "10", "2", "0" give "0", "2",
  // "10".
  std::sort(numbered.begin(), numbered.end());
  std::vector<std::string> targets;
  targets.reserve(numbered.size());
  for (auto& [number, id] : numbered) targets.push_back(std::move(id));
  return targets;
}

std::string numa_node_dir(const HostPaths& paths) {
  return paths.sys_file("devices/system/node");
}

std::optional<NumaNodeFiles> read_numa_node(const std::string& dir, const std::string& entry,
                                            FileReader& files) {
  // The name is sanitized only for the id; the paths below use the entry as given, so they still
  // reach the real directory.
  auto id = numa_node_id(text::sanitize_utf8(entry));
  if (!id) return std::nullopt;
  const std::string node_dir = dir + "/" + entry;
  NumaNodeFiles node;
  node.id = std::move(*id);
  node.meminfo_path = node_dir + "/meminfo";
  if (!files.exists(node.meminfo_path)) return std::nullopt;
  if (auto text = files.read_text_file(node_dir + "/cpulist")) node.cpus = parse_cpulist(*text);
  std::string distance = node_dir + "/distance";
  if (files.exists(distance)) node.distance_path = std::move(distance);
  return node;
}

}  // namespace agent_core::sys
