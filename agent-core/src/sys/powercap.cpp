/*
 * Locates the counter files of RAPL zones and turns two cumulative energy readings into the energy
 * used between them, allowing for one counter wrap.
 */
#include "sys/powercap.hpp"

#include "sys/io_lines.hpp"
#include "text/format.hpp"

namespace agent_core::sys {

std::string powercap_dir(const HostPaths& paths) {
  return paths.sys_file("class/powercap");
}

std::optional<RaplZoneFiles> read_rapl_zone(const std::string& dir, const std::string& entry,
                                            FileReader& files) {
  const std::string zone_dir = dir + "/" + entry;
  RaplZoneFiles zone;
  zone.energy_path = zone_dir + "/energy_uj";
  zone.max_energy_range_path = zone_dir + "/max_energy_range_uj";
  if (!files.exists(zone.energy_path) || !files.exists(zone.max_energy_range_path))
    return std::nullopt;
  // When the name file cannot be read, the directory entry serves as the zone name.
  auto name = files.read_file(zone_dir + "/name", 4096);
  zone.name =
      text::sanitize_utf8(io::trim(name ? std::string_view(*name) : std::string_view(entry)));
  return zone;
}

uint64_t rapl_energy_delta(uint64_t prev, uint64_t cur, std::optional<uint64_t> max_range) {
  if (cur >= prev) return cur - prev;
  // With prev 900, cur 100 and max_range 1000, the drop is 800 and the result is 200; with
  // max_range 500 the result is 0.
  uint64_t drop = prev - cur;
  if (max_range && *max_range >= drop) return *max_range - drop;
  return 0;
}

}  // namespace agent_core::sys
