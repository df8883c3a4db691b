/*
 * Pins the text of the console's data screens for a given status snapshot, line by line, and
 * checks that render puts the same lines into a frame. Fixture builders make two GPUs and a rich
 * snapshot with nearly every field set. app_for wraps a snapshot in an AppState on a chosen
 * screen, and rich_app adds a node power limit. Whole-screen cases cover screens 1 to 4 with full
 * and empty snapshots, while smaller cases target GPU rows, network and disk rows, and the
 * tokens-per-watt fallback. The expected strings are exact, so any change in width, rounding or
 * units fails here.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "console/data_screens.hpp"
#include "console/render.hpp"

namespace {

using namespace korven_core::console;
using agent_core::status::GpuHealth;
using agent_core::status::GpuStatus;
using agent_core::status::MigDeviceStatus;
using agent_core::status::MigTree;
using agent_core::status::StatusSnapshot;
using Lines = std::vector<std::string>;

// Bytes in one GiB. The GPU memory fields are doubles, so the fixtures scale this constant.
constexpr double kGiB = 1073741824.0;

GpuStatus first_gpu() {
  GpuStatus g;
  g.gpu = "0";
  g.fan_percent = 12.5;
  g.util_percent = 87.3;
  g.memory_used_bytes = 10 * kGiB;
  g.memory_total_bytes = 80 * kGiB;
  g.power_watts = 250.4;
  g.temperature_celsius = 61.6;
  GpuHealth h;
  h.pstate = 0;
  // Both reasons appear comma-joined with no space in the health line.
  h.throttle_reasons = {"sw_power_cap", "hw_slowdown"};
  h.ecc_mode = "Enabled";
  h.last_xid = 79;
  h.encoder_util_percent = 3.4;
  // 4 MiB used of 256 MiB, shown with one decimal as 4.0 MiB / 256.0 MiB.
  h.bar1_used_bytes = 4ULL << 20;
  h.bar1_total_bytes = 256ULL << 20;
  g.health = h;
  MigTree tree;
  tree.supported = true;
  tree.enabled = true;
  auto dev = [](std::optional<std::string> profile, std::optional<std::string> placement) {
    MigDeviceStatus d;
    d.profile = std::move(profile);
    d.placement = std::move(placement);
    return d;
  };
  // Six devices in all. A device with profile and placement shows as profile@placement, one with
  // only a profile shows the profile, and one with only a placement shows that number. Only the
  // first four are listed, and the remaining two become +2 more.
  tree.devices = {dev("1g.10gb", "0"),    dev("1g.10gb", "1"),    dev("2g.20gb", std::nullopt),
                  dev(std::nullopt, "4"), dev(std::nullopt, "5"), dev("3g.40gb", "6")};
  g.mig_tree = tree;
  return g;
}

GpuStatus second_gpu() {
  GpuStatus g;
  g.gpu = "1";
  g.util_percent = 52.7;
  // A used amount of zero is shown as n/a, not 0, in this GPU's row.
  g.memory_used_bytes = 0.0;
  g.memory_total_bytes = 80 * kGiB;
  g.power_watts = 249.6;
  g.temperature_celsius = 75.0;
  // The thermal flag makes Notes read HOT and Throt% read 3.0.
  g.thermal_throttle = true;
  GpuHealth h;  // only an empty throttle list: nothing to show
  g.health = h;
  return g;
}

// A node that reports everything, with GPUs and application metrics.
StatusSnapshot rich() {
  StatusSnapshot st;
  st.healthy = true;
  // 2 days, 3 hours, 4 minutes and 5 seconds, shown as 2d 3h 4m with the seconds dropped.
  st.uptime_seconds = 2 * 86400 + 3 * 3600 + 4 * 60 + 5;
  st.cpu_cores = 64;
  st.load_avg_1m = 1.26;
  st.load_avg_5m = 2.0;
  // The loads print with one decimal: 1.26 becomes 1.3 and 12.345 becomes 12.3.
  st.load_avg_15m = 12.345;
  st.cpu_util_percent = 37.6;
  st.mem_total_bytes = 512ULL << 30;
  st.mem_used_bytes = 100ULL << 30;
  st.mem_free_bytes = 412ULL << 30;
  st.swap_used_bytes = 0;
  st.disk_root_total_bytes = 2ULL << 40;
  // 3 << 39 bytes is 1.5 TiB of the 2 TiB disk.
  st.disk_root_used_bytes = 3ULL << 39;
  st.disk_root_io_time_ms = 42;
  st.primary_nic = "ens5";
  // 1572864.7 bytes per second is shown as 1.5 MiB/s, and 2048.0 as 2 KiB/s with no decimal.
  st.net_rx_bytes_per_sec = 1572864.7;
  st.net_tx_bytes_per_sec = 2048.0;
  st.net_drops_per_sec = 0.5;
  // Shown as 1850.4 W in the overview and efficiency screens, but as 1.9 kW on the GPU screen.
  st.node_power_watts = 1850.44;
  // The overview shows these as Inlet 22, Exhaust 39 and CPU Hotspot 71, each rounded to whole
  // degrees.
  st.cpu_temperatures = {{"Package id 0", 71.2}, {"Inlet Temp", 22.4}, {"Exhaust Temp", 38.7}};
  st.gpus = {first_gpu(), second_gpu()};
  // While GPUs are present, the overview's Tokens/Watt stays n/a even though the value is set; the
  // efficiency screen shows 2.70 as Tokens per Joule.
  st.app_tokens_per_sec = 5000.0;
  st.app_tokens_per_watt = 2.7;
  // The flag shows as Disk=DEGRADED and the score as Score=1 on the overview and network screens.
  st.disk_degraded = true;
  st.degradation_score = 1;
  return st;
}

AppState app_for(uint8_t screen, std::optional<StatusSnapshot> st) {
  AppState app = AppState::create(agent_core::config::AgentConfig::defaults(), AgentMode{},
                                  "/nonexistent/config.toml", true);
  app.screen = screen;
  app.status = std::move(st);
  return app;
}

AppState rich_app(uint8_t screen) {
  AppState app = app_for(screen, rich());
  // The 2400 W limit fills the overview's Limit field; without it the field reads n/a.
  app.config.node_power_envelope_watts = 2400.0;
  return app;
}

TEST(ConsoleDataScreens, WholeScreens) {
  struct Case {
    std::string name;
    AppState app;
    Lines lines;
  };
  // Overview numbers: Avg Util 70 % is (87.3 + 52.7) / 2, Avg Power 250 W/GPU is (250.4 + 249.6) /
  // 2, and Total VRAM 160 GiB is the two 80 GiB totals. On the empty snapshot, the 1-minute load
  // prints 0.0 and drops print 0, while the other loads and sizes print n/a. The second GPU has no
  // fan value, so its User column shows svc.
  const std::vector<Case> cases = {
      {"overview",
       rich_app(1),
       {
           "                            KORVEN – NODE OVERVIEW                        N01",
           " Node: gpu-node-01        Region: local            Uptime: 2d 3h 4m    ",
           "",
           "   CPU:   64       Load(1/5/15):  1.3  2.0  12.3     Util:    38 %",
           "   Mem:   512.0 GiB Used:  100.0 GiB  Free:  412.0 GiB  Swap Used:  0 B",
           "   Disk:  /           Used:  1.5 TiB / 2.0 TiB IO Latency:  42 ms",
           "   Net:   eth0        Rx:  1.5 MiB/s (ens5)   Tx:  2 KiB/s    Drops:  0.5",
           "   Health Flags: Disk=DEGRADED  Net=OK  Swap=OK  Score=1",
           "",
           "   Power: Node Draw:  1850.4 W   Limit:  2400 W     Spikes (24h):  n/a",
           "   Therm: Inlet:  22 C   Exhaust:  39 C        CPU Hotspot:  71 C",
           "",
           "   GPUs:  2  detected     Total VRAM:  160 GiB",
           "          Avg Util:  70 %       Avg Power:  250 W/GPU     Tokens/Watt:  n/a",
           "",
           " F3=Exit   F5=Refresh   F9=GPU Detail   F10=Metrics Profile   F12=Menu",
       }},
      {"overview of an empty snapshot",
       app_for(1, StatusSnapshot{}),
       {
           "                            KORVEN – NODE OVERVIEW                        N01",
           " Node: gpu-node-01        Region: local            Uptime: n/a         ",
           "",
           "   CPU:   n/a      Load(1/5/15):  0.0  n/a  n/a      Util:     n/a",
           "   Mem:   n/a       Used:  n/a        Free:  n/a        Swap Used:  n/a",
           "   Disk:  /           Used:  n/a          IO Latency:  n/a",
           "   Net:   eth0        Rx:  n/a        Tx:  n/a        Drops:  0",
           "   Health Flags: Disk=OK  Net=OK  Swap=OK  Score=0",
           "",
           "   Power: Node Draw:  n/a        Limit:  n/a        Spikes (24h):  n/a",
           "   Therm: Inlet:  n/a    Exhaust:  n/a         CPU Hotspot:  n/a",
           "",
           "   GPUs:  0  detected     Total VRAM:  0 GiB ",
           "          Avg Util:  n/a        Avg Power:  n/a          Tokens/Watt:  n/a",
           "",
           " F3=Exit   F5=Refresh   F9=GPU Detail   F10=Metrics Profile   F12=Menu",
       }},
      {"gpu and power",
       rich_app(2),
       {
           "                          KORVEN – GPU & POWER STATUS                    N01",
           "",
           " GPU  User  Util%  VRAM Used / Total      Power(W)  Temp°C  Throt%  ECC  Notes",
           " ---- ----- -----  --------------------- --------- ------- ------- ----  -----",
           " 0    12.5  87.3 10 GiB / 80 GiB        250       62      0.0     0    OK",
           "      pstate P0 | throttle: sw_power_cap,hw_slowdown | ECC Enabled | last_xid 79 | "
           "enc 3% | BAR1 4.0 MiB / 256.0 MiB",
           "      MIG: enabled / supported:yes | devices: 1g.10gb@0, 1g.10gb@1, 2g.20gb, 4, +2 "
           "more",
           " 1   svc    52.7 n/a / 80 GiB           250       75      3.0     0    HOT",
           "",
           " Node Power: 1.9 kW   Tokens/Watt (last 5m): n/a    Energy/J (last 24h):  n/a",
           "",
           "    Option . . . . . . . . . . . . . .  __   (1=GPU Detail, 2=Power Spikes, 3=KV "
           "Cache)",
           "",
           "",
           " F3=Exit   F5=Refresh   F9=Power Spikes   F11=More Fields   F12=Back",
       }},
      {"gpu and power without GPUs or node power",
       app_for(2, StatusSnapshot{}),
       {
           "                          KORVEN – GPU & POWER STATUS                    N01",
           "",
           " GPU  User  Util%  VRAM Used / Total      Power(W)  Temp°C  Throt%  ECC  Notes",
           " ---- ----- -----  --------------------- --------- ------- ------- ----  -----",
           "   GPU hardware not present or not supported on this node.",
           "",
           " Node Power: n/a   Tokens/Watt (last 5m): n/a    Energy/J (last 24h):  n/a",
           "",
           "    Option . . . . . . . . . . . . . .  __   (1=GPU Detail, 2=Power Spikes, 3=KV "
           "Cache)",
           "",
           "",
           " F3=Exit   F5=Refresh   F9=Power Spikes   F11=More Fields   F12=Back",
       }},
      {"network and disk",
       rich_app(3),
       {
           "                        KORVEN – NETWORK & DISK STATUS                   N01",
           "",
           " Network:",
           "   IF     Rx/s             Tx/s             Drops/s",
           "   ens5  1.5 MiB/s        2 KiB/s          0.5/s",
           "",
           " Disks:",
           "   Mount   Used / Total                 IO Time",
           "   /       1.5 TiB / 2.0 TiB         42 ms",
           "",
           "   Degradation Flags:  Disk: DEGRADED   Net: OK   Swap: OK   Score: 1",
           "",
           "",
           " F3=Exit   F5=Refresh   F9=I/O Detail   F12=Back",
       }},
      {"efficiency",
       rich_app(4),
       {
           "                     KORVEN – EFFICIENCY & MCP SIGNALS                   N01",
           "",
           "   Efficiency Snapshot:",
           "     Tokens per Joule . . . . . . . . . . . . . . . . :  2.70",
           "     Tokens per Watt-second  . . . . . . . . . . . . :  n/a",
           "     Node power draw . . . . . . . . . . . . . . . . :  1850.4 W",
           "     Avg GPU util / power . . . . . . . . . . . . . .:  70 % / 250 W/GPU",
           "     CPU util (approx)  . . . . . . . . . . . . . . .:  38 %",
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
       }},
  };
  // Which screen is compared is chosen by each case's app.screen.
  for (const auto& c : cases) EXPECT_EQ(data_screen_lines(c.app), c.lines) << c.name;
}

TEST(ConsoleDataScreens, GpuRows) {
  struct Case {
    std::string name;
    GpuStatus gpu;
    size_t position;
    Lines rows;
  };
  std::vector<Case> cases;
  {
    GpuStatus g = first_gpu();
    // Without health or MIG data, the GPU gives only its column row.
    g.health.reset();
    g.mig_tree.reset();
    cases.push_back(
        {"columns",
         g,
         0,
         {" 0    12.5  87.3 10 GiB / 80 GiB        250       62      0.0     0    OK"}});
  }
  // A default GpuStatus prints svc in the User column and n/a for each measurement. The leading
  // number follows the position passed in, as the next case shows with 3.
  cases.push_back({"nothing reported",
                   GpuStatus{},
                   0,
                   {" 0   svc     n/a n/a / n/a              n/a       n/a     0.0     0    OK"}});
  {
    GpuStatus g;
    g.fan_percent = 100.0;
    g.util_percent = 5.0;
    g.memory_used_bytes = 0.0;
    g.memory_total_bytes = 80 * kGiB;
    g.power_watts = 300.0;
    g.temperature_celsius = 90.0;
    // Whole numbers print for power and temperature. With both throttle flags set, Notes still
    // reads HOT rather than THROTTLING.
    g.thermal_throttle = true;
    g.power_throttle = true;
    cases.push_back(
        {"both throttles, no memory in use",
         g,
         3,
         {" 3   100.0   5.0 n/a / 80 GiB           300       90      3.0     0    HOT"}});
  }
  {
    GpuStatus g;
    g.power_throttle = true;
    GpuHealth h;
    h.retired_pages = 2;
    h.decoder_util_percent = 0.0;
    // Copy use of 99.6 rounds to 100% and decoder use of 0.0 prints as 0%. The unknown BAR1 total
    // prints as 0 B.
    h.copy_util_percent = 99.6;
    h.bar1_used_bytes = 512;  // total unknown
    g.health = h;
    MigTree tree;  // neither supported nor enabled, no devices
    // An empty tree still yields a MIG line, reporting disabled and supported:no with no device
    // list.
    g.mig_tree = tree;
    cases.push_back({"power throttle, partial health, empty MIG tree",
                     g,
                     1,
                     {" 1   svc     n/a n/a / n/a              n/a       n/a     3.0     0    "
                      "THROTTLING",
                      "      retired_pages 2 | dec 0% | copy 100% | BAR1 512 B / 0 B",
                      "      MIG: disabled / supported:no"}});
  }
  {
    GpuStatus g;
    GpuHealth h;
    h.power_cap_reason = "none";  // not a shown part
    g.health = h;
    MigTree tree;
    tree.supported = true;
    // Four devices are listed whole with no +N more suffix; the first GPU's six devices exceed
    // that.
    for (const char* p : {"a", "b", "c", "d"}) {
      MigDeviceStatus d;
      d.profile = p;
      tree.devices.push_back(d);
    }
    g.mig_tree = tree;
    // A health record whose only set field is not a shown part adds no health line.
    cases.push_back({"four MIG devices, nothing more",
                     g,
                     0,
                     {" 0   svc     n/a n/a / n/a              n/a       n/a     0.0     0    OK",
                      "      MIG: disabled / supported:yes | devices: a, b, c, d"}});
  }
  for (const auto& c : cases) EXPECT_EQ(gpu_rows(c.gpu, c.position), c.rows) << c.name;
}

TEST(ConsoleDataScreens, NetworkAndDiskValues) {
  struct Case {
    std::string name;
    StatusSnapshot st;
    std::string network_row;
    std::string disk_row;
  };
  std::vector<Case> cases;
  {
    StatusSnapshot st;
    st.net_rx_bytes_per_sec = 1572864.0;
    cases.push_back({"rates without an interface, drops absent", st,
                     "   n/a   1.5 MiB/s        n/a              0",
                     "   /       n/a                       n/a"});
  }
  {
    StatusSnapshot st;
    // The name is longer than its column, so it runs straight into the Rx value with no gap.
    st.primary_nic = "enp129s0f1np1";
    st.net_rx_bytes_per_sec = -3.0;
    // The negative Rx prints as 0 B/s, and the huge Tx is capped at 16777216.0 TiB/s.
    st.net_tx_bytes_per_sec = 1e30;
    st.net_drops_per_sec = 0.0;
    st.disk_root_used_bytes = 1;  // total unknown
    // An IO time of 0 still prints 0 ms, whereas an absent IO time prints n/a.
    st.disk_root_io_time_ms = 0;
    cases.push_back({"long name, clamped rates, drops 0.0", st,
                     "   enp129s0f1np10 B/s            16777216.0 TiB/s 0.0/s",
                     "   /       n/a                       0 ms"});
  }
  for (const auto& c : cases) {
    const Lines lines = network_disk_lines(c.st);
    // Both snapshots give 14 lines, with the interface row at index 4 and the root disk row at
    // index 8.
    ASSERT_EQ(lines.size(), 14u) << c.name;
    EXPECT_EQ(lines[4], c.network_row) << c.name;
    EXPECT_EQ(lines[8], c.disk_row) << c.name;
  }
}

TEST(ConsoleDataScreens, TokensPerWattShownOnlyWithoutGpus) {
  StatusSnapshot st = rich();
  // With the GPU list cleared, the app's tokens-per-watt value fills the overview's Tokens/Watt
  // field and the efficiency screen's watt-second line, both printed as 2.70.
  st.gpus.clear();
  const AppState app = app_for(1, st);
  EXPECT_EQ(overview_lines(NodeSummary::from_status(app))[13],
            "          Avg Util:  n/a        Avg Power:  n/a          Tokens/Watt:  2.70");
  const Lines efficiency = efficiency_lines(NodeSummary::from_status(app));
  EXPECT_EQ(efficiency[3], "     Tokens per Joule . . . . . . . . . . . . . . . . :  2.70");
  EXPECT_EQ(efficiency[4], "     Tokens per Watt-second  . . . . . . . . . . . . :  2.70");
}

// Inside the border, without the blanks that pad a row to the frame's width.
std::string frame_line(const Frame& frame, uint16_t line) {
  // Frame row 0 is the top border, so screen line i is drawn on row i + 1.
  std::string row = frame.buffer.row_text(static_cast<uint16_t>(line + 1));
  row = row.substr(3, row.size() - 6);  // the borders are three bytes each
  // Trailing blanks are dropped so only the visible text is compared. A row of blanks becomes
  // empty, since find_last_not_of returns npos and npos + 1 wraps to 0.
  return row.substr(0, row.find_last_not_of(' ') + 1);
}

TEST(ConsoleDataScreens, RenderDrawsTheScreenWithoutCursor) {
  for (uint8_t screen : {1, 2, 3, 4}) {
    const AppState app = rich_app(screen);
    Frame frame(130, 30);  // wide enough that no line wraps
    render(frame, app);
    // render leaves the frame without a cursor on these four screens.
    EXPECT_FALSE(frame.cursor) << int(screen);
    const Lines lines = data_screen_lines(app);
    for (size_t i = 0; i < lines.size(); ++i) {
      // Expected lines are trimmed on the right in the same way frame_line trims the padded frame
      // rows.
      const std::string want = lines[i].substr(0, lines[i].find_last_not_of(' ') + 1);
      EXPECT_EQ(frame_line(frame, static_cast<uint16_t>(i)), want)
          << "screen " << int(screen) << " line " << i;
    }
    // The row just after the last line must be blank, so render draws nothing extra below the
    // screen text.
    EXPECT_EQ(frame_line(frame, static_cast<uint16_t>(lines.size())), "") << int(screen);
  }
}

}  // namespace
