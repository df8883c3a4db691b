#include "sys/powercap.hpp"

#include "sys/io_lines.hpp"
#include "text/format.hpp"

namespace agent_core::sys {

std::vector<RaplZoneFiles> discover_rapl_zones(const HostPaths& paths, FileReader& files) {
  std::vector<RaplZoneFiles> zones;
  const std::string root = paths.sys_file("class/powercap");
  auto entries = files.list_dir(root);
  if (!entries) return zones;
  for (const auto& entry : *entries) {
    const std::string dir = root + "/" + entry;
    RaplZoneFiles zone;
    zone.energy_path = dir + "/energy_uj";
    zone.max_energy_range_path = dir + "/max_energy_range_uj";
    if (!files.exists(zone.energy_path) || !files.exists(zone.max_energy_range_path)) continue;
    auto name = files.read_file(dir + "/name", 4096);
    zone.name =
        text::sanitize_utf8(io::trim(name ? std::string_view(*name) : std::string_view(entry)));
    zones.push_back(std::move(zone));
  }
  return zones;
}

uint64_t rapl_energy_delta(uint64_t prev, uint64_t cur, std::optional<uint64_t> max_range) {
  if (cur >= prev) return cur - prev;
  uint64_t drop = prev - cur;
  if (max_range && *max_range >= drop) return *max_range - drop;
  return 0;
}

}  // namespace agent_core::sys
