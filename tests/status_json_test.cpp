/*
 * Tests for writing a StatusSnapshot as JSON text with status_json and reading it back with
 * read_status_json and read_status_json_into. Whole expected strings pin key order, number
 * formatting and how empty or non-finite values are written. A fully filled snapshot must survive
 * a round trip in the object form, in an array form where each object is replaced by its values in
 * key order, and with an enumeration in its one-key object form. Tables of refused and accepted
 * documents pin the exact error messages and what reading fills in when keys are left out.
 * read_status_json_into reports a ReadError with a message, a path and a syntax flag;
 * read_status_json wraps the failure in a Result whose message also gives a position.
 */
#include "status/status_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "status/state.hpp"

namespace agent_core::status {
namespace {

// A quiet NaN stands for a dead sensor; the tests below expect the document to write it as null.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Infinity is written as null as well, so it reads back as NaN, not as infinity.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a state from a shared flag set to true; the fresh document below reports "healthy":true.
StatusState fresh() {
  return StatusState::create(std::make_shared<std::atomic<bool>>(true));
}

// Comparing the whole string pins the key order and the fresh values: load_avg_1m is 0.0 rather
// than null, last_scrape_unix_ms is 0, lists are empty, the three flags are false and the score is
// 0.
TEST(StatusDocument, FreshStateDocumentIsExact) {
  EXPECT_EQ(
      status_json(fresh().snapshot()),
      R"({"healthy":true,"load_avg_1m":0.0,"load_avg_5m":null,"load_avg_15m":null,)"
      R"("uptime_seconds":null,"last_scrape_unix_ms":0,"last_errors":[],"node_power_watts":null,)"
      R"("cpu_package_power_watts":[],"cpu_temperatures":[],"gpus":[],"cpu_cores":null,)"
      R"("cpu_util_percent":null,"mem_total_bytes":null,"mem_used_bytes":null,)"
      R"("mem_free_bytes":null,"swap_used_bytes":null,"disk_root_total_bytes":null,)"
      R"("disk_root_used_bytes":null,"disk_root_io_time_ms":null,"primary_nic":null,)"
      R"("net_rx_bytes_per_sec":null,"net_tx_bytes_per_sec":null,"net_drops_per_sec":null,)"
      R"("app_tokens_per_sec":null,"app_tokens_per_watt":null,"disk_degraded":false,)"
      R"("network_degraded":false,"swap_degraded":false,"degradation_score":0})");
}

// Each setter's value is checked against its formatted form in one exact string, so a change in
// rounding, escaping or key order shows up here.
TEST(StatusDocument, PopulatedStateDocumentIsExact) {
  StatusState state = fresh();
  // The 1-minute load of 1.2345 appears as 1.234 in the expected text, while 0.5 and 1.5e-7 keep
  // their digits.
  state.set_cpu_summary(16, 37.5, 1.2345, 0.5, 1.5e-7, 86400);
  state.set_last_scrape(1700000000000);
  state.record_error("gpu", "NVML failed\n\nCaused by:\n    \"driver\" gone\t\x01", 1700000000000);
  // Node power is stored in microwatts: 350,000,000 µW appears as 350.0 watts.
  state.node_power_microwatts().store(350'000'000);
  state.set_cpu_package_power("package-0", 120.5);
  // A NaN reading keeps its package entry but its watts become null.
  state.set_cpu_package_power("package-1", kNaN);
  // The byte 0xff is not valid UTF-8 and is expected back as the three bytes of U+FFFD; 1e16 keeps
  // its exponent form.
  state.set_cpu_temperatures({{"Core 0", 45.0}, {"bad\xff/", 1e16}});
  GpuStatus gpu;
  gpu.uuid = "GPU-1";
  gpu.gpu = "0";
  gpu.vendor = GpuVendor::Nvidia;
  gpu.capabilities = GpuCapabilities{true, false, false};
  // An unknown link width is written as null beside the known generation 4.
  gpu.topo = GpuTopo{4, std::nullopt};
  gpu.fabric_links = std::vector<FabricLink>{};
  gpu.temperature_celsius = 60.0;
  // An infinite GPU power is written as null, like NaN.
  gpu.power_watts = kInf;
  // A floating-point byte count keeps its fraction marker: 80e9 appears as 80000000000.0, while
  // integer fields have no ".0".
  gpu.memory_total_bytes = 80e9;
  gpu.thermal_throttle = true;
  state.set_gpu_statuses({gpu});
  // Total, used, free and swap in that order: the empty free value becomes null and a swap of 0
  // stays 0.
  state.set_memory_summary(64'000'000'000, 1, std::nullopt, 0);
  // Disk total 500 and used 250; the missing I/O time becomes null.
  state.set_disk_summary(500, 250, std::nullopt);
  // Receive rate 1.5e16 and transmit rate 0.00001 are expected in those exact forms; missing drops
  // become null.
  state.set_network_summary("eth0", 1.5e16, 0.00001, std::nullopt);
  // The expected tokens per watt of 2.0 matches 700 tokens per second over the node's 350 W.
  state.set_app_metrics(700.0);
  // With only this flag set the expected degradation_score is 1.
  state.network_degraded().store(true);

  // GPU keys that were never set (identity, health, nvlink, mig_tree, most readings) must still
  // appear, as null, and power_throttle as false.
  EXPECT_EQ(
      status_json(state.snapshot()),
      R"({"healthy":true,"load_avg_1m":1.234,"load_avg_5m":0.5,"load_avg_15m":1.5e-7,)"
      R"("uptime_seconds":86400,"last_scrape_unix_ms":1700000000000,"last_errors":[)"
      R"({"collector":"gpu","message":"NVML failed\n\nCaused by:\n    \"driver\" gone\t\u0001",)"
      R"("unix_ms":1700000000000}],"node_power_watts":350.0,"cpu_package_power_watts":[)"
      R"({"package":"package-0","watts":120.5},{"package":"package-1","watts":null}],)"
      R"("cpu_temperatures":[{"sensor":"Core 0","celsius":45.0},)"
      "{\"sensor\":\"bad\xef\xbf\xbd/\",\"celsius\":1e16}],"
      R"("gpus":[{"uuid":"GPU-1","gpu":"0","vendor":"Nvidia",)"
      R"("capabilities":{"mig":true,"sriov":false,"mcm_tiles":false},"identity":null,)"
      R"("topo":{"pci_link_gen":4,"pci_link_width":null},"health":null,"nvlink":null,)"
      R"("fabric_links":[],"mig_tree":null,"temperature_celsius":60.0,"power_watts":null,)"
      R"("util_percent":null,"memory_total_bytes":80000000000.0,"memory_used_bytes":null,)"
      R"("fan_percent":null,"clock_sm_mhz":null,"clock_mem_mhz":null,"thermal_throttle":true,)"
      R"("power_throttle":false}],"cpu_cores":16,"cpu_util_percent":37.5,)"
      R"("mem_total_bytes":64000000000,"mem_used_bytes":1,"mem_free_bytes":null,)"
      R"("swap_used_bytes":0,"disk_root_total_bytes":500,"disk_root_used_bytes":250,)"
      R"("disk_root_io_time_ms":null,"primary_nic":"eth0","net_rx_bytes_per_sec":1.5e16,)"
      R"("net_tx_bytes_per_sec":0.00001,"net_drops_per_sec":null,"app_tokens_per_sec":700.0,)"
      R"("app_tokens_per_watt":2.0,"disk_degraded":false,"network_degraded":true,)"
      R"("swap_degraded":false,"degradation_score":1})");
}

// Every member record filled, plus a GPU with nothing known.
StatusSnapshot full_snapshot() {
  // Extremes are chosen so that any lossy step in the round trip shows: the largest u64, a tiny
  // double, 1e20, negative numbers and zero counts.
  StatusSnapshot s;
  s.healthy = false;
  s.load_avg_1m = 3.25;
  s.load_avg_5m = 2.0;
  // The largest u64 must come back as an integer; going through a double would lose its low
  // digits.
  s.uptime_seconds = std::numeric_limits<uint64_t>::max();
  s.last_scrape_unix_ms = 1234;
  s.last_errors = {{"cpu", "x", 1}, {"disk", "y\nz", 2}};
  s.node_power_watts = 0.000001;
  s.cpu_package_power_watts = {{"p0", 1.0}};
  s.cpu_temperatures = {{"t0", -5.5}};
  GpuStatus g;
  g.uuid = "GPU-a";
  g.gpu = "0";
  g.vendor = GpuVendor::Unknown;
  g.capabilities = GpuCapabilities{false, true, true};
  // Fourteen values, matching the "14 elements" message in the refused table; the negative entries
  // exercise the signed fields.
  g.identity = GpuIdentity{"0000:17:00.0", 0,        0x17,   0,          0,          4,  16,
                           "550.1",        "12.550", -12020, 0x233010de, 0x16c110de, 42, -1};
  g.topo = GpuTopo{std::nullopt, 8};
  GpuHealth h;
  h.pstate = 0;
  h.power_cap_reason = "sw";
  h.throttle_reasons = {"thermal", "power"};
  h.ecc_mode = "enabled";
  h.retired_pages = 3;
  h.last_xid = -79;
  h.encoder_util_percent = 1.5;
  h.bar1_total_bytes = 1ull << 40;
  h.bar1_used_bytes = 0;
  g.health = h;
  // Two links of four values each; the second has only its link number, so empty counters must
  // round trip as null.
  g.nvlink = NvLinkState{{{0, 1, 2, 3}, {1, std::nullopt, std::nullopt, std::nullopt}}};
  // One link of each FabricLinkType, so every variant name is both written and read, each with a
  // different mix of empty fields.
  g.fabric_links = std::vector<FabricLink>{{0, FabricLinkType::NvLink, 1, 2, 3},
                                           {1, FabricLinkType::InfinityFabric, {}, {}, {}},
                                           {2, FabricLinkType::XeLink, 9, {}, 0},
                                           {3, FabricLinkType::Pcie, {}, 5, {}}};
  MigTree mig;
  mig.supported = true;
  mig.enabled = true;
  // The second GPU instance leaves both optional values empty.
  mig.gpu_instances = {{1, 9, "0:slice4"}, {2, std::nullopt, std::nullopt}};
  mig.compute_instances = {{1, 0, 0, std::nullopt, "0:slice4"}, {2, 1, {}, {}, {}}};
  // Twelve values per MIG device, matching the "12 elements" message below; the second device
  // fills only its id and one string.
  mig.devices = {{"MIG-x", "MIG-x", 10, 5, 40, {}, "9", "0:slice4", 100, 50, 0, 1},
                 {"mig1", {}, {}, {}, {}, {}, {}, "gi2", {}, {}, {}, {}}};
  g.mig_tree = mig;
  g.temperature_celsius = 61.0;
  g.power_watts = 250.125;
  g.util_percent = 99.0;
  g.memory_total_bytes = 85899345920.0;
  // A fractional byte count checks that the double field is not forced to an integer.
  g.memory_used_bytes = 1e-3;
  g.fan_percent = 30.0;
  g.clock_sm_mhz = 1980.0;
  g.clock_mem_mhz = 1593.0;
  g.power_throttle = true;
  // A GPU with only its index set, so every optional record must round trip as null.
  GpuStatus empty;
  empty.gpu = "1";
  s.gpus = {g, empty};
  // Zero cores must stay 0 rather than turn into null.
  s.cpu_cores = 0;
  s.cpu_util_percent = 100.0;
  s.mem_total_bytes = 1;
  // Used exceeds total here; reading accepts it, since the round trip must return the snapshot
  // unchanged.
  s.mem_used_bytes = 2;
  s.mem_free_bytes = 3;
  s.swap_used_bytes = 4;
  s.disk_root_total_bytes = 5;
  s.disk_root_used_bytes = 6;
  s.disk_root_io_time_ms = 7;
  s.primary_nic = "enp1s0";
  s.net_rx_bytes_per_sec = 8.0;
  s.net_tx_bytes_per_sec = 9.0;
  s.net_drops_per_sec = 0.0;
  s.app_tokens_per_sec = 10.0;
  s.app_tokens_per_watt = 1e20;
  // Two degraded flags with a score of 3: reading does not derive the score from the flags.
  s.disk_degraded = true;
  s.network_degraded = false;
  s.swap_degraded = true;
  s.degradation_score = 3;
  return s;
}

// Every object of the document becomes the array of its values in key order.
nlohmann::ordered_json to_array_form(const nlohmann::ordered_json& v) {
  // Recurses through objects and arrays; ordered_json keeps keys in the order written, so an
  // object's values land at its fields' positions. For example {"a":1,"b":{"c":2}} becomes
  // [1,[2]]. Strings, including enumeration names, are returned unchanged.
  if (v.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& [key, value] : v.items()) out.push_back(to_array_form(value));
    return out;
  }
  if (v.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& element : v) out.push_back(to_array_form(element));
    return out;
  }
  return v;
}

// Beyond equality of the values, writing the read snapshot again must give identical text, so the
// writer's output depends only on the values.
TEST(StatusDocument, NestedRoundTripThroughEveryRecordInBothForms) {
  const StatusSnapshot s = full_snapshot();
  const std::string text = status_json(s);
  Result<StatusSnapshot> back = read_status_json(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(status_json(*back), text);

  // Parsing with ordered_json keeps the written key order, which the array form depends on.
  const std::string arrays = to_array_form(nlohmann::ordered_json::parse(text)).dump();
  // Confirms the outer object was turned into an array, so the reader really takes the array path.
  ASSERT_EQ(arrays.front(), '[');
  back = read_status_json(arrays);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);

  // The object form of an enumeration value.
  std::string tagged = text;
  // full_snapshot has exactly one Pcie link, so the first match is that link's type.
  const std::string plain = R"("link_type":"Pcie")";
  // An enumeration may also be given as an object with the variant as its only key and null as its
  // value.
  tagged.replace(tagged.find(plain), plain.size(), R"("link_type":{"Pcie":null})");
  back = read_status_json(tagged);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
}

// Both NaN and infinity are written as null and read back as NaN.
TEST(StatusDocument, DeadSensorsReadBackAsNaN) {
  StatusSnapshot s;
  s.cpu_package_power_watts = {{"p", kNaN}};
  s.cpu_temperatures = {{"t", kInf}};
  const std::string text = status_json(s);
  EXPECT_NE(text.find(R"({"package":"p","watts":null})"), std::string::npos);
  EXPECT_NE(text.find(R"({"sensor":"t","celsius":null})"), std::string::npos);
  Result<StatusSnapshot> back = read_status_json(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(std::isnan(back->cpu_package_power_watts.at(0).watts));
  EXPECT_TRUE(std::isnan(back->cpu_temperatures.at(0).celsius));
}

// The minimum set of keys the helpers build on; doc() appends "gpus", which is required too.
const char* const kRequired =
    R"("healthy":true,"load_avg_1m":0.5,"last_scrape_unix_ms":0,"last_errors":[],)"
    R"("cpu_package_power_watts":[],"cpu_temperatures":[])";

// A document with the required keys, `members` after them, and the given GPU list.
std::string doc(const std::string& members, const std::string& gpus = "") {
  // For example doc(R"("cpu_cores":4)") gives the required keys, then "gpus":[], then
  // "cpu_cores":4; an empty members string adds no stray comma.
  std::string out = std::string("{") + kRequired + ",\"gpus\":[" + gpus + "]";
  if (!members.empty()) out += "," + members;
  return out + "}";
}

// The three keys a GPU object needs; the refused table shows that leaving out gpu or
// power_throttle is refused.
const char* const kGpuRequired = R"("gpu":"0","thermal_throttle":false,"power_throttle":false)";
// An empty argument gives just the required keys.
std::string gpu_with(const std::string& members) {
  return std::string("{") + kGpuRequired + (members.empty() ? "" : "," + members) + "}";
}

// A refused document and the exact message the reader must give for it.
struct Refused {
  std::string text;
  std::string message;
};

// Grouped by record: top level, status records, GPU, identity and health, interconnect and MIG.
// Each entry checks the first fault the reader reports.
TEST(StatusDocument, DocumentsThatAreRefused) {
  // The null runs pad array forms to a set length. The top-level case with them has 11 + 9 + 6 + 5
  // = 31 values, one more than 30; the GPU case with eight_nulls has 10 + 8 + 1 = 19, one fewer
  // than 20.
  const std::string nine_nulls = "null,null,null,null,null,null,null,null,null";
  const std::string eight_nulls = "null,null,null,null,null,null,null,null";
  const std::string six_nulls = "null,null,null,null,null,null";
  // Keys are case-sensitive ("Healthy" does not count as healthy), a repeated known key is
  // refused, an integer field refuses 1.5, 1e3 and negatives, and an array form that is too short
  // or too long is refused with its count.
  const Refused cases[] = {
      {R"({"healthy":true,"load_avg_1m":0.5,"last_scrape_unix_ms":0,"last_errors":[],)"
       R"("cpu_package_power_watts":[],"cpu_temperatures":[]})",
       "missing field `gpus`"},
      {R"({"load_avg_1m":0.5,"last_scrape_unix_ms":0,"last_errors":[],)"
       R"("cpu_package_power_watts":[],"cpu_temperatures":[]})",
       "missing field `healthy`"},
      {R"({"Healthy":true,"load_avg_1m":0.5,"last_scrape_unix_ms":0,"last_errors":[],)"
       R"("cpu_package_power_watts":[],"cpu_temperatures":[],"gpus":[]})",
       "missing field `healthy`"},
      {doc(R"("cpu_cores":4,"cpu_cores":4)"), "duplicate field `cpu_cores`"},
      {doc(R"("disk_degraded":null)"), "invalid type: null, expected a boolean"},
      {R"({"healthy":true,"load_avg_1m":null,"last_scrape_unix_ms":0,"last_errors":[],)"
       R"("cpu_package_power_watts":[],"cpu_temperatures":[],"gpus":[]})",
       "invalid type: null, expected f64"},
      {doc(R"("uptime_seconds":1.5)"), "invalid type: floating point `1.5`, expected u64"},
      {doc(R"("uptime_seconds":-1)"), "invalid value: integer `-1`, expected u64"},
      {doc(R"("uptime_seconds":1e3)"), "invalid type: floating point `1000.0`, expected u64"},
      {doc(R"("uptime_seconds":18446744073709551616)"),
       "invalid value: integer `18446744073709551616`, expected u64"},
      {doc(R"("degradation_score":"1")"), "invalid type: string \"1\", expected u64"},
      {doc("") + " x", "trailing characters"},
      {"5", "invalid type: integer `5`, expected struct StatusSnapshot"},
      {"null", "invalid type: null, expected struct StatusSnapshot"},
      {R"("status")", "invalid type: string \"status\", expected struct StatusSnapshot"},
      {"[true,0.5,null,null,null,0,[],null,[],[]]",
       "invalid length 10, expected struct StatusSnapshot with 30 elements"},
      {"[true,0.5,null,null,null,0,[],null,[],[],[]," + nine_nulls + "," + six_nulls +
           ",false,false,false,0,0]",
       "trailing characters: more values than expected for struct StatusSnapshot with 30 "
       "elements"},
      // Status records.
      {doc(R"("last_errors":[{"collector":"c","unix_ms":1}])"), "duplicate field `last_errors`"},
      {R"({"healthy":true,"load_avg_1m":0.5,"last_scrape_unix_ms":0,)"
       R"("last_errors":[{"collector":"c","unix_ms":1}],)"
       R"("cpu_package_power_watts":[],"cpu_temperatures":[],"gpus":[]})",
       "missing field `message`"},
      {R"({"healthy":true,"load_avg_1m":0.5,"last_scrape_unix_ms":0,)"
       R"("last_errors":[["c","m"]],)"
       R"("cpu_package_power_watts":[],"cpu_temperatures":[],"gpus":[]})",
       "invalid length 2, expected struct CollectorError with 3 elements"},
      {R"({"healthy":true,"load_avg_1m":0.5,"last_scrape_unix_ms":0,)"
       R"("last_errors":[{"collector":"c","message":"m","unix_ms":-1}],)"
       R"("cpu_package_power_watts":[],"cpu_temperatures":[],"gpus":[]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"healthy":true,"load_avg_1m":0.5,"last_scrape_unix_ms":0,"last_errors":[],)"
       R"("cpu_package_power_watts":["p"],"cpu_temperatures":[],"gpus":[]})",
       "invalid type: string \"p\", expected struct PackagePower"},
      {R"({"healthy":true,"load_avg_1m":0.5,"last_scrape_unix_ms":0,"last_errors":[],)"
       R"("cpu_package_power_watts":[{"package":"p","watts":"1"}],"cpu_temperatures":[],)"
       R"("gpus":[]})",
       "invalid type: string \"1\", expected f64"},
      {R"({"healthy":true,"load_avg_1m":0.5,"last_scrape_unix_ms":0,"last_errors":[],)"
       R"("cpu_package_power_watts":[],"cpu_temperatures":[["s"]],"gpus":[]})",
       "invalid length 1, expected struct TemperatureReading with 2 elements"},
      // GPU status and its companions.
      {doc("", R"({"thermal_throttle":false})"), "missing field `gpu`"},
      {doc("", R"({"gpu":"0","thermal_throttle":false})"), "missing field `power_throttle`"},
      {doc("", R"({"gpu":null,"thermal_throttle":false,"power_throttle":false})"),
       "invalid type: null, expected a string"},
      {doc("", "[null,\"0\",null,null,null,null,null,null,null,null," + eight_nulls + ",false]"),
       "invalid length 19, expected struct GpuStatus with 20 elements"},
      {doc("", "[null,\"0\",null,null,null,null,null,null,null,null," + eight_nulls +
                   ",false,false,1]"),
       "trailing characters: more values than expected for struct GpuStatus with 20 elements"},
      {doc("", "1"), "invalid type: integer `1`, expected struct GpuStatus"},
      {doc("", gpu_with(R"("vendor":"nvidia")")),
       "unknown variant `nvidia`, expected one of `Nvidia`, `Amd`, `Intel`, `Unknown`"},
      {doc("", gpu_with(R"("vendor":{"Amd":null,"Intel":null})")),
       "invalid length: a map with more than one key, expected enum GpuVendor"},
      {doc("", gpu_with(R"("capabilities":{"mig":null})")),
       "invalid type: null, expected a boolean"},
      {doc("", gpu_with(R"("capabilities":[true,true,true,true])")),
       "trailing characters: more values than expected for struct GpuCapabilities with 3 "
       "elements"},
      {doc("", gpu_with(R"("capabilities":true)")),
       "invalid type: boolean `true`, expected struct GpuCapabilities"},
      {doc("", gpu_with(R"("topo":{"pci_link_width":-1})")),
       "invalid value: integer `-1`, expected u32"},
      {doc("", gpu_with(R"("topo":{"pci_link_width":4294967296})")),
       "invalid value: integer `4294967296`, expected u32"},
      {doc("", gpu_with(R"("topo":{"pci_link_gen":1.0})")),
       "invalid type: floating point `1.0`, expected u32"},
      {doc("", gpu_with(R"("topo":"x")")), "invalid type: string \"x\", expected struct GpuTopo"},
      {doc("", gpu_with(R"("temperature_celsius":"hot")")),
       "invalid type: string \"hot\", expected f64"},
      {doc("", gpu_with(R"("thermal_throttle":true)")), "duplicate field `thermal_throttle`"},
      // Identity and health.
      {doc("", gpu_with(R"("identity":{"pci_domain":1e0})")),
       "invalid type: floating point `1.0`, expected u32"},
      {doc("", gpu_with(R"("identity":{"numa_node":0,"numa_node":0})")),
       "duplicate field `numa_node`"},
      {doc("", gpu_with(R"("identity":{"cuda_driver_version":-2147483649})")),
       "invalid value: integer `-2147483649`, expected i32"},
      {doc("", gpu_with(R"("identity":[null,null,null,null,null,null,null,null,null,null,)"
                        R"(null,null,null,null,null])")),
       "trailing characters: more values than expected for struct GpuIdentity with 14 elements"},
      {doc("", gpu_with(R"("identity":"x")")),
       "invalid type: string \"x\", expected struct GpuIdentity"},
      {doc("", gpu_with(R"("health":{"throttle_reasons":null})")),
       "invalid type: null, expected a sequence"},
      {doc("", gpu_with(R"("health":{"throttle_reasons":[1]})")),
       "invalid type: integer `1`, expected a string"},
      {doc("", gpu_with(R"("health":{"last_xid":2147483648})")),
       "invalid value: integer `2147483648`, expected i32"},
      {doc("", gpu_with(R"("health":7)")), "invalid type: integer `7`, expected struct GpuHealth"},
      // Interconnect records.
      {doc("", gpu_with(R"("fabric_links":[{}])")), "missing field `link`"},
      {doc("", gpu_with(R"("fabric_links":[{"link":0}])")), "missing field `link_type`"},
      {doc("", gpu_with(R"("fabric_links":[null])")),
       "invalid type: null, expected struct FabricLink"},
      {doc("", gpu_with(R"("fabric_links":[{"link":0,"link_type":"nvlink"}])")),
       "unknown variant `nvlink`, expected one of `NvLink`, `InfinityFabric`, `XeLink`, `Pcie`"},
      {doc("", gpu_with(R"("fabric_links":[{"link":0,"link_type":null}])")),
       "invalid type: null, expected enum FabricLinkType"},
      {doc("", gpu_with(R"("fabric_links":[{"link":0,"link_type":{"Bus":null}}])")),
       "unknown variant `Bus`, expected one of `NvLink`, `InfinityFabric`, `XeLink`, `Pcie`"},
      {doc("", gpu_with(R"("fabric_links":[[3]])")),
       "invalid length 1, expected struct FabricLink with 5 elements"},
      {doc("", gpu_with(R"("fabric_links":[[3,"XeLink",1,2,3,4]])")),
       "trailing characters: more values than expected for struct FabricLink with 5 elements"},
      {doc("", gpu_with(R"("fabric_links":[{"link":1.0,"link_type":"Pcie"}])")),
       "invalid type: floating point `1.0`, expected u32"},
      {doc("", gpu_with(R"("nvlink":{"links":null})")), "invalid type: null, expected a sequence"},
      {doc("", gpu_with(R"("nvlink":{"links":[null]})")),
       "invalid type: null, expected struct NvLinkStats"},
      {doc("", gpu_with(R"("nvlink":{"links":[[]]})")),
       "invalid length 0, expected struct NvLinkStats with 4 elements"},
      {doc("", gpu_with(R"("nvlink":{"links":[{"link":0,"rx_bytes":1,"rx_bytes":1}]})")),
       "duplicate field `rx_bytes`"},
      {doc("", gpu_with(R"("nvlink":[[],1])")),
       "trailing characters: more values than expected for struct NvLinkState with 1 element"},
      {doc("", gpu_with(R"("nvlink":"x")")),
       "invalid type: string \"x\", expected struct NvLinkState"},
      // MIG records.
      {doc("", gpu_with(R"("mig_tree":{"supported":null})")),
       "invalid type: null, expected a boolean"},
      {doc("", gpu_with(R"("mig_tree":{"devices":null})")),
       "invalid type: null, expected a sequence"},
      {doc("", gpu_with(R"("mig_tree":{"devices":[{"uuid":"u"}]})")), "missing field `id`"},
      {doc("", gpu_with(R"("mig_tree":{"devices":[{"id":"m","util_percent":4294967296}]})")),
       "invalid value: integer `4294967296`, expected u32"},
      {doc("", gpu_with(R"("mig_tree":{"devices":[{"id":"m","util_percent":-1}]})")),
       "invalid value: integer `-1`, expected u32"},
      {doc("", gpu_with(R"("mig_tree":{"devices":[[]]})")),
       "invalid length 0, expected struct MigDeviceStatus with 12 elements"},
      {doc("", gpu_with(R"("mig_tree":{"compute_instances":[{"profile_id":1}]})")),
       "missing field `gpu_instance_id`"},
      {doc("", gpu_with(R"("mig_tree":{"compute_instances":[[1]]})")),
       "invalid length 1, expected struct ComputeInstanceNode with 5 elements"},
      {doc("", gpu_with(R"("mig_tree":{"gpu_instances":[[]]})")),
       "invalid length 0, expected struct GpuInstanceNode with 3 elements"},
      {doc("", gpu_with(R"("mig_tree":{"gpu_instances":[{"id":null}]})")),
       "invalid type: null, expected u32"},
      {doc("", gpu_with(R"("mig_tree":[false,false,[],[],[],1])")),
       "trailing characters: more values than expected for struct MigTree with 5 elements"},
      {doc("", gpu_with(R"("mig_tree":1)")), "invalid type: integer `1`, expected struct MigTree"},
  };
  // Both entry points must refuse every case; ASSERT stops at the first case that is wrongly
  // accepted, printing its text.
  for (const Refused& c : cases) {
    StatusSnapshot out;
    // A fresh output each time, so no case starts from values left by an earlier one.
    std::optional<json::ReadError> error = read_status_json_into(c.text, out);
    ASSERT_TRUE(error.has_value()) << c.text;
    EXPECT_EQ(error->message, c.message) << c.text;
    Result<StatusSnapshot> r = read_status_json(c.text);
    ASSERT_FALSE(r.ok());
    // The Result form adds the position to the message; every case here is on one line.
    EXPECT_NE(r.error().message().find(" at line 1 column "), std::string::npos);
  }
}

// A document that must be read and a check run on what it gave.
struct Accepted {
  std::string text;
  std::function<void(const StatusSnapshot&)> check;
};

// Covers what reading leaves at default values, how unknown keys are skipped and how short array
// forms are filled in.
TEST(StatusDocument, DocumentsThatAreRead) {
  const std::string nine_nulls = "null,null,null,null,null,null,null,null,null";
  // The smallest accepted document; everything outside kRequired and gpus keeps its default.
  const std::string required_only = doc("");
  const Accepted cases[] = {
      {required_only,
       [](const StatusSnapshot& s) {
         // Apart from the two required values set here, the result equals a default snapshot.
         StatusSnapshot expected;
         expected.healthy = true;
         expected.load_avg_1m = 0.5;
         EXPECT_EQ(s, expected);
       }},
      {doc(R"("load_avg_5m":2,"uptime_seconds":18446744073709551615,"degradation_score":2)"),
       [](const StatusSnapshot& s) {
         // An integer 2 is accepted for a double field, and the largest u64 reads exactly.
         EXPECT_EQ(s.load_avg_5m, 2.0);
         EXPECT_EQ(s.uptime_seconds, std::numeric_limits<uint64_t>::max());
         EXPECT_EQ(s.degradation_score, 2u) << "the score is not matched against the flags";
       }},
      {doc(R"("x":{"a":[1,{"b":null}],"c":"d"},"x":[true],"Healthy":false,"primary_nic":null)"),
       [](const StatusSnapshot& s) {
         // Unknown keys are skipped whatever they hold, even when repeated, unlike known keys;
         // "Healthy" is such an unknown key, so healthy keeps the required key's true, and a null
         // primary_nic gives an empty optional.
         EXPECT_TRUE(s.healthy);
         EXPECT_EQ(s.primary_nic, std::nullopt);
       }},
      {" \n\t" + required_only + "\r\n  \n",
       [](const StatusSnapshot& s) { EXPECT_TRUE(s.healthy); }},
      {"[true,0.5,null,null,null,0,[],null,[],[],[]]",
       [](const StatusSnapshot& s) {
         // Eleven values are accepted where ten were refused above: the eleventh position is gpus,
         // and the later fields keep their defaults.
         StatusSnapshot expected;
         expected.healthy = true;
         expected.load_avg_1m = 0.5;
         EXPECT_EQ(s, expected);
       }},
      {"[false,1,2,3,4,5,[],6.5,[],[],[],7,8,9,10,11,12,13,14,15,\"eth0\",16,17,18,19,20,true,"
       "true,true,3]",
       [](const StatusSnapshot& s) {
         // Positions follow the written key order: node_power_watts is the 8th value (6.5),
         // primary_nic the 21st and app_tokens_per_watt the 26th (20).
         EXPECT_EQ(s.node_power_watts, 6.5);
         EXPECT_EQ(s.primary_nic, "eth0");
         EXPECT_EQ(s.app_tokens_per_watt, 20.0);
         EXPECT_TRUE(s.swap_degraded);
         EXPECT_EQ(s.degradation_score, 3u);
       }},
      {doc("", gpu_with(R"("capabilities":{},"topo":{},"fabric_links":[],"nvlink":{},)"
                        R"("mig_tree":{},"health":{},"identity":{"PCI_BUS":1},)"
                        R"("memory_total_bytes":8589934592)")),
       [](const StatusSnapshot& s) {
         // An empty object for a record gives that record with its default values, not an empty
         // optional; "PCI_BUS" is not a known key in its case, so the identity stays default.
         const GpuStatus& g = s.gpus.at(0);
         EXPECT_EQ(g.capabilities, GpuCapabilities{});
         EXPECT_EQ(g.topo, GpuTopo{});
         EXPECT_EQ(g.fabric_links, std::vector<FabricLink>{});
         EXPECT_EQ(g.nvlink, NvLinkState{});
         EXPECT_EQ(g.mig_tree, MigTree{});
         EXPECT_EQ(g.health, GpuHealth{});
         EXPECT_EQ(g.identity, GpuIdentity{});
         EXPECT_EQ(g.memory_total_bytes, 8589934592.0);
         // Writing the GPU again lists every key of each defaulted record, and the integer byte
         // count comes back as 8589934592.0.
         const std::string back = json::to_string(g);
         EXPECT_NE(back.find(R"("capabilities":{"mig":false,"sriov":false,"mcm_tiles":false})"),
                   std::string::npos);
         EXPECT_NE(back.find(R"("topo":{"pci_link_gen":null,"pci_link_width":null})"),
                   std::string::npos);
         EXPECT_NE(back.find(R"("nvlink":{"links":[]})"), std::string::npos);
         EXPECT_NE(back.find(R"("fabric_links":[])"), std::string::npos);
         EXPECT_NE(back.find(R"("mig_tree":{"supported":false,"enabled":false,)"
                             R"("gpu_instances":[],"compute_instances":[],"devices":[]})"),
                   std::string::npos);
         EXPECT_NE(back.find(R"("memory_total_bytes":8589934592.0)"), std::string::npos);
       }},
      {doc("", gpu_with(R"("capabilities":null,"topo":null,"fabric_links":null,"vendor":null)")),
       [](const StatusSnapshot& s) {
         // An explicit null for an optional record or for the vendor gives an empty optional.
         const GpuStatus& g = s.gpus.at(0);
         EXPECT_EQ(g.capabilities, std::nullopt);
         EXPECT_EQ(g.topo, std::nullopt);
         EXPECT_EQ(g.fabric_links, std::nullopt);
         EXPECT_EQ(g.vendor, std::nullopt);
       }},
      {doc("",
           "[null,\"3\",\"Intel\",[true],[\"b\",1,2],[1],[0,\"r\",[\"thermal\"]],[[[4]]],"
           "[[3,\"XeLink\"],{\"link\":1,\"link_type\":{\"InfinityFabric\":null}}],"
           "[true,true,[[1]],[[1,2]],[[\"m\"]]]," +
               nine_nulls.substr(5) + ",true,false]"),
       [](const StatusSnapshot& s) {
         // A GPU in array form whose nested records are arrays too; nine_nulls.substr(5) drops one
         // "null," to leave eight, giving 20 values in all. Nested arrays may stop after their
         // leading required values ([[1,2]] is accepted where [[1]] was refused), and the fabric
         // list mixes array and object entries in one list.
         const GpuStatus& g = s.gpus.at(0);
         EXPECT_EQ(g.gpu, "3");
         EXPECT_EQ(g.vendor, GpuVendor::Intel);
         EXPECT_EQ(g.capabilities, (GpuCapabilities{true, false, false}));
         GpuIdentity id;
         id.pci_bus_id = "b";
         id.pci_domain = 1;
         id.pci_bus = 2;
         EXPECT_EQ(g.identity, id);
         EXPECT_EQ(g.topo, (GpuTopo{1, std::nullopt}));
         ASSERT_TRUE(g.health.has_value());
         EXPECT_EQ(g.health->power_cap_reason, "r");
         EXPECT_EQ(g.health->throttle_reasons, std::vector<std::string>{"thermal"});
         EXPECT_EQ(g.nvlink, (NvLinkState{{{4, {}, {}, {}}}}));
         EXPECT_EQ(g.fabric_links,
                   (std::vector<FabricLink>{{3, FabricLinkType::XeLink, {}, {}, {}},
                                            {1, FabricLinkType::InfinityFabric, {}, {}, {}}}));
         ASSERT_TRUE(g.mig_tree.has_value());
         EXPECT_EQ(g.mig_tree->gpu_instances, (std::vector<GpuInstanceNode>{{1, {}, {}}}));
         EXPECT_EQ(g.mig_tree->compute_instances,
                   (std::vector<ComputeInstanceNode>{{1, 2, {}, {}, {}}}));
         ASSERT_EQ(g.mig_tree->devices.size(), 1u);
         EXPECT_EQ(g.mig_tree->devices[0].id, "m");
         EXPECT_TRUE(g.thermal_throttle);
       }},
  };
  // Every document must be read; the check then runs on the value it gave.
  for (const Accepted& c : cases) {
    Result<StatusSnapshot> r = read_status_json(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    c.check(*r);
  }

  // Builds 25 error records with unix_ms 0 to 24, joined by commas.
  std::string many_errors;
  for (int i = 0; i < 25; ++i) {
    many_errors += std::string(i ? "," : "") + R"({"collector":"c","message":"m","unix_ms":)" +
                   std::to_string(i) + "}";
  }
  Result<StatusSnapshot> r = read_status_json(
      R"({"healthy":true,"load_avg_1m":0.5,"last_scrape_unix_ms":0,"last_errors":[)" + many_errors +
      R"(],"cpu_package_power_watts":[],"cpu_temperatures":[],"gpus":[]})");
  // Reading keeps all 25 records.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->last_errors.size(), 25u);
}

// The syntax flag separates text that is not JSON from JSON of the wrong shape, and a data error
// carries the path of the bad value.
TEST(StatusDocument, MalformedBodiesAreSyntaxErrorsAndWrongShapesDataErrors) {
  StatusSnapshot out;
  // A literal cut short is a syntax error.
  std::optional<json::ReadError> e = read_status_json_into(R"({"healthy":tru)", out);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->is_syntax());
  // The wrong type of "healthy" comes earlier in the text than the cut, yet the report is still a
  // syntax error.
  e = read_status_json_into(R"({"healthy":"yes","gpus":[)", out);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->is_syntax()) << "a truncated body is not JSON, whatever else is wrong in it";
  // Variant names are case-sensitive, so "AMD" does not match Amd; the path names the member and
  // the list index.
  e = read_status_json_into(doc("", gpu_with(R"("vendor":"AMD")")), out);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->is_syntax());
  EXPECT_EQ(e->path, "gpus[0].vendor");
}

}  // namespace
}  // namespace agent_core::status
