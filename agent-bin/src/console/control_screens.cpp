#include "console/control_screens.hpp"

namespace korven_core::console {

std::vector<std::string> profiles_lines(const AppState& app) {
  const auto& c = app.config;
  const auto* st = app.status ? &*app.status : nullptr;
  const bool host = (c.enable_cpu && c.enable_memory && c.enable_disk && c.enable_network) ||
                    (st && (st->mem_total_bytes || st->cpu_cores || st->disk_root_total_bytes));
  const bool gpu = c.enable_gpu || (st && !st->gpus.empty());
  const bool power =
      c.enable_power || (st && (st->node_power_watts || !st->cpu_package_power_watts.empty()));
  auto flag = [](bool on) { return std::string(on ? "Y" : "N") + "]"; };
  return {
      "                         KORVEN – METRICS PROFILES                      N01",
      "",
      "   Current Metrics Sets (Y=enabled, N=disabled):",
      "",
      "     Host / Node (CPU, mem, disk, net) . . . . . . . [" + flag(host),
      "     GPU Core (util, VRAM, temp) . . . . . . . . . . [" + flag(gpu),
      "     GPU Power & Energy  . . . . . . . . . . . . . . [" + flag(power),
      "     MCP Efficiency & Routing . . . . . . . . . . . .[" + flag(c.enable_mcp),
      "     Application / HTTP Metrics . . . . . . . . . . .[" + flag(c.enable_app),
      "     Rack / Room Thermals (BMC/IPMI) . . . . . . . . [" + flag(c.enable_rack_thermals),
      "",
      "   Option:",
      "     1=Toggle Host/Node",
      "     2=Toggle GPU Core",
      "     3=Toggle GPU Power/Energy",
      "     4=Toggle MCP Metrics",
      "     5=Toggle Application Metrics",
      "     6=Toggle Rack/Room Thermals",
      "",
      "   Selection . . . . . . . . . . . . . . . . . . . . __",
      "",
      " F3=Exit   F5=Refresh   F10=Save Now   F12=Back",
  };
}

}  // namespace korven_core::console
