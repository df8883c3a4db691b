/*
 * Builds the text lines for four control screens from the console state: metric profiles, agent
 * status, the connect form and the orchestrator summary. Each returns plain strings without
 * styling, and the shared frame draws them. connect_cursor is paired with connect_lines: it
 * measures the same label constants and the same shown field text to place the cursor right after
 * the active field. Its row is one more than that field's index in the list; the address is
 * element 5 and its cursor row is 6.
 */
#include "console/control_screens.hpp"

#include "console/text_columns.hpp"
#include "metric_sets.hpp"
#include "text/format_fixed.hpp"
#include "text/utf8.hpp"

namespace korven_core::console {

std::vector<std::string> profiles_lines(const AppState& app) {
  // Without a snapshot st is null, and the first three rows then depend on the config switches
  // alone.
  const auto* st = app.status ? &*app.status : nullptr;
  // The rows below, like the keys 1-6 that switch them, follow the table's order.
  const auto sets = metric_sets();
  // sets[row] indexes the table directly and rows 0 to 5 are read, so metric_sets() must have at
  // least six entries.
  auto switched = [&](size_t row) { return metric_set_on(app.config, sets[row]); };
  // A set shows Y if its switch is on or the snapshot already carries its kind of data, for Host a
  // nonzero memory total, core count or root disk total.
  const bool host =
      switched(0) || (st && (st->mem_total_bytes || st->cpu_cores || st->disk_root_total_bytes));
  const bool gpu = switched(1) || (st && !st->gpus.empty());
  const bool power =
      switched(2) || (st && (st->node_power_watts || !st->cpu_package_power_watts.empty()));
  // Closes the bracket that the row label opens, giving for example "[Y]".
  auto flag = [](bool on) { return std::string(on ? "Y" : "N") + "]"; };
  return {
      "                         KORVEN – METRICS PROFILES                      N01",
      "",
      "   Current Metrics Sets (Y=enabled, N=disabled):",
      "",
      "     Host / Node (CPU, mem, disk, net) . . . . . . . [" + flag(host),
      "     GPU Core (util, VRAM, temp) . . . . . . . . . . [" + flag(gpu),
      "     GPU Power & Energy  . . . . . . . . . . . . . . [" + flag(power),
      "     MCP Efficiency & Routing . . . . . . . . . . . .[" + flag(switched(3)),
      "     Application / HTTP Metrics . . . . . . . . . . .[" + flag(switched(4)),
      "     Rack / Room Thermals (BMC/IPMI) . . . . . . . . [" + flag(switched(5)),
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

std::vector<std::string> agent_status_lines(const agent_core::status::StatusSnapshot& st) {
  auto deg = [](bool d) { return std::string(d ? "DEG" : "OK"); };
  std::vector<std::string> lines = {
      "                       KORVEN – AGENT STATUS & LOGS                     N01",
      "",
      "   Agent Status:",
      "     Running . . . . . . . . . . . . . . . . . . . . :  " +
          std::string(st.healthy ? "YES" : "WARN"),
      "     Last scrape (unix ms) . . . . . . . . . . . . . :  " +
          std::to_string(st.last_scrape_unix_ms),
      "     Node power (W) . . . . . . . . . . . . . . . . .:  " +
          (st.node_power_watts ? agent_core::text::fixed(*st.node_power_watts, 1)
                               : std::string("n/a")),
      "     Degradation flags . . . . . . . . . . . . . . . .:  disk=" + deg(st.disk_degraded) +
          " net=" + deg(st.network_degraded) + " swap=" + deg(st.swap_degraded) +
          " score=" + std::to_string(st.degradation_score),
      "",
      "   Recent Errors (last 10):",
  };
  // Numbers each error the snapshot holds from 1, in snapshot order, as "1. [collector] message
  // (unix_ms=...)".
  for (size_t i = 0; i < st.last_errors.size(); ++i) {
    const auto& e = st.last_errors[i];
    lines.push_back("     " + std::to_string(i + 1) + ". [" + e.collector + "] " + e.message +
                    " (unix_ms=" + std::to_string(e.unix_ms) + ")");
  }
  if (st.last_errors.empty()) lines.emplace_back("     none");
  for (const char* l : {"", "   Option:", "     1=View full log (last 100 lines)",
                        "     2=Export diagnostics snapshot", "     3=Show config", "",
                        "   Selection . . . . . . . . . . . . . . . . . . . . __", "", "",
                        " F3=Exit   F5=Refresh   F9=Diagnostics   F12=Back"})
    lines.emplace_back(l);
  return lines;
}

namespace {

constexpr const char* kAddressLabel = "   Server address (host:port)  . . . . . . . . . . . . .  ";
constexpr const char* kTokenLabel = "   Join token (optional)  . . . . . . . . . . . . . . . .  ";
constexpr char kTokenMask = '*';

// One mask character per character typed, whatever its width.
std::string masked(const std::string& token) {
  // Counts code points rather than bytes or columns. A two-byte é gives one '*', and a
  // double-width character also gives one.
  return std::string(agent_core::text::split_code_points(token).size(), kTokenMask);
}

}  // namespace

// Rows must stay in this order: connect_cursor assumes the address is element 5 and the token
// element 6, each field padded to 30 columns.
std::vector<std::string> connect_lines(const AppState& app) {
  return {
      "                    KORVEN – CONNECT TO KORVEN-SERVER                    N02",
      "",
      "   This node is currently running in STANDALONE mode.",
      "   To enroll it into a managed cluster, enter the KORVEN-Vigil details.",
      "",
      kAddressLabel + pad_right(app.server_input, 30),
      kTokenLabel + pad_right(masked(app.token_input), 30),
      "",
      "   After connection:",
      "     - Local tuning via this console will be disabled.",
      "     - Monitoring, alerts and throttling will be controlled centrally",
      "       from the KORVEN-Vigil.",
      "     - Local /metrics endpoint and Prometheus output remain active.",
      "",
      "   Option:",
      "     1=Connect Now    2=Test Connection    3=Cancel",
      "",
      "   Selection . . . . . . . . . . . . . . . . . . . . . __",
      "",
      std::string(81, ' '),
      " F3=Exit   F5=Refresh   F10=Help   F12=Back",
  };
}

ConnectCursor connect_cursor(const AppState& app) {
  const auto columns = [](std::string_view label, const std::string& shown) {
    // Measures in columns rather than bytes, so double-width characters count twice and the cursor
    // lands after what the terminal shows.
    return static_cast<uint32_t>(display_width(label) + display_width(shown));
  };
  // active_field 0 puts the cursor on the address row. Any other value uses the token row,
  // measured on the masked text.
  if (app.active_field == 0) return {columns(kAddressLabel, app.server_input), 6};
  return {columns(kTokenLabel, masked(app.token_input)), 7};
}

std::vector<std::string> orchestrator_lines(const AppState& app) {
  using agent_core::text::fixed;
  const auto& section = app.config.orchestrator;
  // Both flags come from the console's loaded config section, and are false when that section or
  // its token is absent.
  const bool token = section && section->token;
  const bool public_allowed = section && section->allow_public;
  // Precondition: app.orchestrator must hold a summary, because it is dereferenced without a
  // check.
  const auto& summary = *app.orchestrator;
  std::vector<std::string> lines = {
      "                       KORVEN – ORCHESTRATOR STATUS                     N01",
      "",
      "   Status:",
      "     Active . . . . . . . . . . . . . . . . . . . . . :  YES",
      "     Managed Devices  . . . . . . . . . . . . . . . . :  " +
          std::to_string(summary.device_count),
      "     Pending Tasks  . . . . . . . . . . . . . . . . . :  " +
          std::to_string(summary.pending_tasks),
      "     Auth / Exposure  . . . . . . . . . . . . . . . . :  " +
          std::string(token ? "Bearer token REQUIRED" : "No token (local-only)"),
      "     Binding  . . . . . . . . . . . . . . . . . . . . :  " +
          std::string(public_allowed ? "Public listener allowed (ensure token set)"
                                     : "Loopback-only (default safe mode)"),
      "",
      "   Devices:",
  };
  for (size_t i = 0; i < summary.devices.size(); ++i) {
    const auto& d = summary.devices[i];
    // Load is a fraction shown as a percent with one decimal, so 0.375 gives "37.5%". Memory is
    // shown as given, in GB.
    lines.push_back("     " + std::to_string(i + 1) + ". " + d.id + " (Mem: " + fixed(d.mem_gb, 1) +
                    " GB, Load: " + fixed(d.current_load * 100.0, 1) + "%)");
  }
  if (summary.devices.empty()) lines.emplace_back("     (no devices registered)");
  for (const char* l : {"", "", " F3=Exit   F5=Refresh   F12=Back"}) lines.emplace_back(l);
  return lines;
}

}  // namespace korven_core::console
