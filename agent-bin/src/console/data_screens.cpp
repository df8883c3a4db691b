/*
 * Turns the status snapshot into the fixed-width text lines of the four data screens.
 * data_screen_lines picks a screen by app.screen. Screens 1 and 4 print texts that NodeSummary has
 * already formatted, while screens 2 and 3 format the snapshot fields here. Each GPU on screen 2
 * gives one to three lines through gpu_rows: a table row padded to the header's columns, then an
 * optional health line and an optional MIG line. Missing readings print "n/a" padded to the same
 * width, so the columns still line up.
 */
#include "console/data_screens.hpp"

#include "console/text_columns.hpp"
#include "text/format_fixed.hpp"

namespace korven_core::console {

namespace {

using agent_core::text::fixed;

// Bytes per GiB as a double, so the division keeps its fraction until fixed rounds it.
constexpr double kGiB = static_cast<double>(1ULL << 30);

std::string flag_text(bool degraded) {
  return degraded ? "DEGRADED" : "OK";
}

// "10 GiB" for a positive byte count, "n/a" for none or 0.
std::string gib_or_na(const std::optional<double>& bytes) {
  // Absent, zero and negative counts all read "n/a"; 10737418240 bytes reads "10 GiB", since fixed
  // rounds to no decimals here.
  return bytes && *bytes > 0 ? fixed(*bytes / kGiB, 0) + " GiB" : std::string("n/a");
}

// The separator goes only between parts: {"a","b","c"} with "," gives "a,b,c", one part gives that
// part alone, and no parts give "".
std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Pads each cell to the width of the matching header column on screen 2, so the row lines up under
// it. `position` prints as given, so the first GPU shows 0.
std::string table_row(const agent_core::status::GpuStatus& g, size_t position) {
  const bool throttled = g.thermal_throttle || g.power_throttle;
  const std::string user = g.fan_percent ? pad_left(fixed(*g.fan_percent, 1), 5) : "svc";
  const std::string util = g.util_percent ? pad_left(fixed(*g.util_percent, 1), 5) : "  n/a";
  const std::string vram = gib_or_na(g.memory_used_bytes) + " / " + gib_or_na(g.memory_total_bytes);
  // An absent power reading builds the same width by hand: "n/a" plus 6 spaces is 9 characters,
  // like the padded value; the temperature below does the same with 7.
  const std::string power =
      g.power_watts ? pad_right(fixed(*g.power_watts, 0), 9) : "n/a" + std::string(6, ' ');
  const std::string temp = g.temperature_celsius ? pad_right(fixed(*g.temperature_celsius, 0), 7)
                                                 : "n/a" + std::string(4, ' ');
  // Thermal throttling wins over power throttling when both are set.
  const char* notes = g.thermal_throttle ? "HOT" : g.power_throttle ? "THROTTLING" : "OK";
  return " " + pad_right(std::to_string(position), 4) + pad_right(user, 6) + pad_right(util, 6) +
         pad_right(vram, 23) + pad_right(power, 10) + pad_right(temp, 8) +
         pad_right(throttled ? "3.0" : "0.0", 8) + pad_right("0", 5) + notes;
}

// Gathers only the health fields the GPU reports, in a fixed order, and joins them with " | ",
// indented six spaces under the table row. With none of them present, the GPU gets no detail line.
std::optional<std::string> detail_row(const agent_core::status::GpuHealth& h) {
  std::vector<std::string> parts;
  if (h.pstate) parts.push_back("pstate P" + std::to_string(*h.pstate));
  if (!h.throttle_reasons.empty()) parts.push_back("throttle: " + join(h.throttle_reasons, ","));
  if (h.ecc_mode) parts.push_back("ECC " + *h.ecc_mode);
  if (h.retired_pages) parts.push_back("retired_pages " + std::to_string(*h.retired_pages));
  if (h.last_xid) parts.push_back("last_xid " + std::to_string(*h.last_xid));
  if (h.encoder_util_percent) parts.push_back("enc " + fixed(*h.encoder_util_percent, 0) + "%");
  if (h.decoder_util_percent) parts.push_back("dec " + fixed(*h.decoder_util_percent, 0) + "%");
  if (h.copy_util_percent) parts.push_back("copy " + fixed(*h.copy_util_percent, 0) + "%");
  // A missing BAR1 total prints as human_bytes(0), which is "0 B".
  if (h.bar1_used_bytes)
    parts.push_back("BAR1 " + human_bytes(*h.bar1_used_bytes) + " / " +
                    human_bytes(h.bar1_total_bytes.value_or(0)));
  if (parts.empty()) return std::nullopt;
  return "      " + join(parts, " | ");
}

// The enabled/supported part is always present; a device list follows only when the tree has
// devices.
std::string mig_row(const agent_core::status::MigTree& tree) {
  constexpr size_t kShown = 4;
  std::string row = "      MIG: " + std::string(tree.enabled ? "enabled" : "disabled") +
                    " / supported:" + (tree.supported ? "yes" : "no");
  if (tree.devices.empty()) return row;
  std::vector<std::string> items;
  // At most kShown devices are named, each as profile@placement from whichever of the two it has;
  // a device with neither gives an empty item. With 6 devices, the list ends in "+2 more".
  for (size_t i = 0; i < tree.devices.size() && i < kShown; ++i) {
    const auto& d = tree.devices[i];
    std::vector<std::string> named;
    if (d.profile) named.push_back(*d.profile);
    if (d.placement) named.push_back(*d.placement);
    items.push_back(join(named, "@"));
  }
  if (tree.devices.size() > kShown)
    items.push_back("+" + std::to_string(tree.devices.size() - kShown) + " more");
  return row + " | devices: " + join(items, ", ");
}

}  // namespace

// The table row always comes first. The health line is added only when health is present and
// detail_row found something to show.
std::vector<std::string> gpu_rows(const agent_core::status::GpuStatus& gpu, size_t position) {
  std::vector<std::string> rows = {table_row(gpu, position)};
  if (gpu.health)
    if (auto detail = detail_row(*gpu.health)) rows.push_back(std::move(*detail));
  if (gpu.mig_tree) rows.push_back(mig_row(*gpu.mig_tree));
  return rows;
}

std::vector<std::string> overview_lines(const NodeSummary& s) {
  return {
      "                            KORVEN – NODE OVERVIEW                        N01",
      " Node: " + pad_right(s.node, 18) + " Region: " + pad_right(s.region, 16) +
          " Uptime: " + pad_right(s.uptime, 12),
      "",
      "   CPU:   " + pad_right(s.cpu_cores, 8) + " Load(1/5/15):  " + pad_right(s.load_1m, 4) +
          " " + pad_right(s.load_5m, 4) + " " + pad_right(s.load_15m, 4) +
          "     Util:  " + pad_left(s.cpu_util, 6),
      "   Mem:   " + pad_right(s.mem_total, 9) + " Used:  " + pad_right(s.mem_used, 10) +
          " Free:  " + pad_right(s.mem_free, 10) + " Swap Used:  " + s.swap_used,
      "   Disk:  /           Used:  " + pad_right(s.disk_root, 12) +
          " IO Latency:  " + s.disk_io_latency,
      "   Net:   eth0        Rx:  " + pad_right(s.net_rx, 8) + "   Tx:  " + pad_right(s.net_tx, 8) +
          "   Drops:  " + s.net_drops,
      "   Health Flags: Disk=" + flag_text(s.disk_degraded) +
          "  Net=" + flag_text(s.network_degraded) + "  Swap=" + flag_text(s.swap_degraded) +
          "  Score=" + std::to_string(s.degradation_score),
      "",
      "   Power: Node Draw:  " + pad_right(s.power_draw, 8) +
          "   Limit:  " + pad_right(s.power_limit, 8) + "   Spikes (24h):  " + s.power_spikes,
      "   Therm: Inlet:  " + pad_right(s.temp_inlet, 6) +
          " Exhaust:  " + pad_right(s.temp_exhaust, 6) + "      CPU Hotspot:  " + s.cpu_hotspot,
      "",
      "   GPUs:  " + pad_right(std::to_string(s.gpu_count), 2) +
          " detected     Total VRAM:  " + pad_right(s.gpu_vram_total, 6),
      "          Avg Util:  " + pad_right(s.gpu_avg_util, 6) + "     Avg Power:  " +
          pad_right(s.gpu_avg_power, 8) + "     Tokens/Watt:  " + s.tokens_per_watt,
      "",
      " F3=Exit   F5=Refresh   F9=GPU Detail   F10=Metrics Profile   F12=Menu",
  };
}

// GPUs are listed in snapshot order, with their index as position. An empty list gives one notice
// line in place of the rows.
std::vector<std::string> gpu_power_lines(const agent_core::status::StatusSnapshot& st) {
  std::vector<std::string> lines = {
      "                          KORVEN – GPU & POWER STATUS                    N01",
      "",
      " GPU  User  Util%  VRAM Used / Total      Power(W)  Temp°C  Throt%  ECC  Notes",
      " ---- ----- -----  --------------------- --------- ------- ------- ----  -----",
  };
  for (size_t i = 0; i < st.gpus.size(); ++i)
    for (auto& row : gpu_rows(st.gpus[i], i)) lines.push_back(std::move(row));
  if (st.gpus.empty())
    lines.emplace_back("   GPU hardware not present or not supported on this node.");
  // Node power is shown in kilowatts with one decimal, so 1500 W reads "1.5 kW".
  const std::string node_power =
      st.node_power_watts ? fixed(*st.node_power_watts / 1000.0, 1) + " kW" : std::string("n/a");
  lines.emplace_back("");
  lines.push_back(" Node Power: " + node_power +
                  "   Tokens/Watt (last 5m): n/a    Energy/J (last 24h):  n/a");
  for (const char* l :
       {"",
        "    Option . . . . . . . . . . . . . .  __   (1=GPU Detail, 2=Power Spikes, 3=KV Cache)",
        "", "", " F3=Exit   F5=Refresh   F9=Power Spikes   F11=More Fields   F12=Back"})
    lines.emplace_back(l);
  return lines;
}

// NIC, disk and IO time fall back to "n/a", but drops fall back to "0". The disk text needs both
// used and total bytes.
std::vector<std::string> network_disk_lines(const agent_core::status::StatusSnapshot& st) {
  const std::string nic = st.primary_nic.value_or("n/a");
  const std::string drops =
      st.net_drops_per_sec ? fixed(*st.net_drops_per_sec, 1) + "/s" : std::string("0");
  const std::string disk =
      st.disk_root_used_bytes && st.disk_root_total_bytes
          ? human_bytes(*st.disk_root_used_bytes) + " / " + human_bytes(*st.disk_root_total_bytes)
          : std::string("n/a");
  const std::string io_time = st.disk_root_io_time_ms
                                  ? std::to_string(*st.disk_root_io_time_ms) + " ms"
                                  : std::string("n/a");
  // The pad widths put each value under its column header: 6 for the interface, 17 each for Rx/s
  // and Tx/s, and 26 for the disk text.
  return {
      "                        KORVEN – NETWORK & DISK STATUS                   N01",
      "",
      " Network:",
      "   IF     Rx/s             Tx/s             Drops/s",
      "   " + pad_right(nic, 6) + pad_right(byte_rate_text(st.net_rx_bytes_per_sec), 17) +
          pad_right(byte_rate_text(st.net_tx_bytes_per_sec), 17) + drops,
      "",
      " Disks:",
      "   Mount   Used / Total                 IO Time",
      "   /       " + pad_right(disk, 26) + io_time,
      "",
      "   Degradation Flags:  Disk: " + flag_text(st.disk_degraded) +
          "   Net: " + flag_text(st.network_degraded) + "   Swap: " + flag_text(st.swap_degraded) +
          "   Score: " + std::to_string(st.degradation_score),
      "",
      "",
      " F3=Exit   F5=Refresh   F9=I/O Detail   F12=Back",
  };
}

// Prints the same NodeSummary texts as the overview, so shared values such as power draw and CPU
// util read alike on both screens.
std::vector<std::string> efficiency_lines(const NodeSummary& s) {
  return {
      "                     KORVEN – EFFICIENCY & MCP SIGNALS                   N01",
      "",
      "   Efficiency Snapshot:",
      "     Tokens per Joule . . . . . . . . . . . . . . . . :  " + s.tokens_per_joule,
      "     Tokens per Watt-second  . . . . . . . . . . . . :  " + s.tokens_per_watt,
      "     Node power draw . . . . . . . . . . . . . . . . :  " + s.power_draw,
      "     Avg GPU util / power . . . . . . . . . . . . . .:  " + s.gpu_avg_util + " / " +
          s.gpu_avg_power,
      "     CPU util (approx)  . . . . . . . . . . . . . . .:  " + s.cpu_util,
      "",
      "   Routing / Scheduling Scores:",
      "     Best-fit GPU score  . . . . . . . . . . . . . . :  n/a",
      "     Energy cost score . . . . . . . . . . . . . . . :  n/a",
      "     Thermal risk score  . . . . . . . . . . . . . . :  n/a",
      "     Memory pressure score . . . . . . . . . . . . . :  n/a",
      "     Cache freshness score . . . . . . . . . . . . . :  n/a",
      "",
      "   Batch & Queue:",
      "     Batch capacity free (%)  . . . . . . . . . . . . :  n/a",
      "     KV cache free bytes  . . . . . . . . . . . . . . :  n/a",
      "     Inference queue length  . . . . . . . . . . . . :  n/a",
      "     Speculative ready flag . . . . . . . . . . . . . :  n/a",
      "",
      "",
      " F3=Exit   F5=Refresh   F9=Explain Scores   F12=Back",
  };
}

// With no snapshot, or a screen number outside 1 to 4, the result is an empty list. Screens 1 and
// 4 rebuild the NodeSummary on every call.
std::vector<std::string> data_screen_lines(const AppState& app) {
  if (!app.status) return {};
  switch (app.screen) {
    case 1:
      return overview_lines(NodeSummary::from_status(app));
    case 2:
      return gpu_power_lines(*app.status);
    case 3:
      return network_disk_lines(*app.status);
    case 4:
      return efficiency_lines(NodeSummary::from_status(app));
    default:
      return {};
  }
}

}  // namespace korven_core::console
