// The status document's hot paths: snapshot plus writing for every request and event, and
// reading it back in the client.
#include <benchmark/benchmark.h>

#include <string>

#include "status/state.hpp"
#include "status/status_json.hpp"

namespace {

using namespace agent_core;

// A large node: 8 GPUs with every record filled and a MIG tree of 7 devices each,
// 128 temperature sensors and a full list of recent errors.
status::StatusState large_node() {
  status::StatusState state =
      status::StatusState::create(std::make_shared<std::atomic<bool>>(true));
  // Each setter below fills one section of the status document, so the snapshot and its JSON cover
  // every section, with lists at the sizes the comment above names.
  state.set_cpu_summary(256, 37.25, 12.345, 11.5, 10.75, 8'640'000);
  state.set_memory_summary(2'199'023'255'552, 1'099'511'627'776, 1'099'511'627'776, 0);
  state.set_disk_summary(3'840'000'000'000, 1'000'000'000'000, 123'456);
  state.set_network_summary("ens1f0np0", 1.25e9, 9.5e8, 0.0);
  state.set_app_metrics(12'345.5);
  // The power value is stored straight into the atomic that the accessor returns, with no setter
  // in between.
  state.node_power_microwatts().store(4'250'125'000);
  for (int p = 0; p < 2; ++p) state.set_cpu_package_power("package-" + std::to_string(p), 287.5);
  std::vector<status::TemperatureReading> temps;
  // 128 readings, rising by 0.25 from 40.0 for "Core 0" to 71.75 for "Core 127".
  for (int t = 0; t < 128; ++t) temps.push_back({"Core " + std::to_string(t), 40.0 + t * 0.25});
  state.set_cpu_temperatures(std::move(temps));
  // Ten errors with the same text, each one millisecond later than the last (1'700'000'000'000
  // through 1'700'000'000'009).
  for (int e = 0; e < 10; ++e) {
    state.record_error("gpu", "NVML call failed\n\nCaused by:\n    \"GPU is lost\"",
                       1'700'000'000'000 + e);
  }
  std::vector<status::GpuStatus> gpus;
  // Appending g to the uuid and to the PCI-like string gives each of the 8 GPUs its own values,
  // for example "00000000:13:00.0" for g = 3.
  for (uint32_t g = 0; g < 8; ++g) {
    status::GpuStatus s;
    s.uuid = "GPU-8f3c2a1e-5b6d-4c7e-9f10-11223344556" + std::to_string(g);
    s.gpu = std::to_string(g);
    s.vendor = status::GpuVendor::Nvidia;
    s.capabilities = status::GpuCapabilities{true, false, false};
    // This is positional aggregate initialisation: each value goes to the field at the same
    // position in GpuIdentity, so reordering that struct's fields silently changes what these
    // values mean. The last field, g / 4, is 0 for GPUs 0–3 and 1 for GPUs 4–7.
    s.identity = status::GpuIdentity{"00000000:1" + std::to_string(g) + ":00.0",
                                     0,
                                     16 + g,
                                     0,
                                     0,
                                     5,
                                     16,
                                     "550.54.15",
                                     "12.550.54.15",
                                     12040,
                                     0x233010de,
                                     0x16c110de,
                                     42,
                                     static_cast<int32_t>(g / 4)};
    s.topo = status::GpuTopo{5, 16};
    status::GpuHealth h;
    h.pstate = 0;
    h.power_cap_reason = "none";
    h.throttle_reasons = {"thermal"};
    h.ecc_mode = "enabled";
    h.retired_pages = 0;
    h.last_xid = 79;
    h.encoder_util_percent = 0.0;
    h.decoder_util_percent = 0.0;
    h.copy_util_percent = 12.0;
    h.bar1_total_bytes = 137'438'953'472;
    h.bar1_used_bytes = 33'554'432;
    s.health = h;
    s.nvlink = status::NvLinkState{};
    // Both optionals are engaged empty and then given 18 links each, so the NVLink and fabric
    // arrays appear at full length for every GPU.
    for (uint32_t l = 0; l < 18; ++l) s.nvlink->links.push_back({l, 123'456'789, 987'654'321, 0});
    s.fabric_links = std::vector<status::FabricLink>{};
    for (uint32_t l = 0; l < 18; ++l) {
      s.fabric_links->push_back({l, status::FabricLinkType::NvLink, 1'234'567, 7'654'321, 0});
    }
    status::MigTree mig;
    mig.supported = true;
    mig.enabled = true;
    // The d-th GPU instance, compute instance and device share one placement string, and their ids
    // run from 1 to 7.
    for (uint32_t d = 0; d < 7; ++d) {
      const std::string placement = std::to_string(d) + ":slice1";
      mig.gpu_instances.push_back({d + 1, 19, placement});
      mig.compute_instances.push_back({d + 1, 0, 0, std::nullopt, placement});
      // The nullopt fields here and in the compute instance leave one optional member absent, so
      // that case is also written and read.
      mig.devices.push_back({"MIG-1f2e3d4c-5b6a-7980-a1b2-c3d4e5f6a7b" + std::to_string(d),
                             "MIG-1f2e3d4c-5b6a-7980-a1b2-c3d4e5f6a7b" + std::to_string(d),
                             10'468'982'784, 1'234'567'890, 42, std::nullopt, "19", placement,
                             34'359'738'368, 2'097'152, 0, 0});
    }
    s.mig_tree = mig;
    s.temperature_celsius = 61.0;
    s.power_watts = 512.375;
    s.util_percent = 97.0;
    s.memory_total_bytes = 85'899'345'920.0;
    s.memory_used_bytes = 42'949'672'960.0;
    s.fan_percent = 45.0;
    s.clock_sm_mhz = 1980.0;
    s.clock_mem_mhz = 2619.0;
    s.thermal_throttle = true;
    gpus.push_back(std::move(s));
  }
  state.set_gpu_statuses(std::move(gpus));
  return state;
}

void BM_SnapshotAndWrite(benchmark::State& bench) {
  status::StatusState state = large_node();
  size_t bytes = 0;
  for (auto _ : bench) {
    // Each iteration takes a fresh snapshot and builds a new string. The sizes are summed so that
    // SetBytesProcessed reports the document bytes written.
    std::string doc = status::status_json(state.snapshot());
    bytes += doc.size();
    benchmark::DoNotOptimize(doc.data());
  }
  bench.SetBytesProcessed(static_cast<int64_t>(bytes));
  // This extra snapshot and write run after the timed loop; it only records the document's size as
  // a counter.
  bench.counters["doc_bytes"] = static_cast<double>(status::status_json(state.snapshot()).size());
}
BENCHMARK(BM_SnapshotAndWrite);

void BM_SnapshotOnly(benchmark::State& bench) {
  status::StatusState state = large_node();
  for (auto _ : bench) {
    status::StatusSnapshot snapshot = state.snapshot();
    // Passing the GPU vector's data to DoNotOptimize keeps the snapshot copy from being optimised
    // away.
    benchmark::DoNotOptimize(snapshot.gpus.data());
  }
}
BENCHMARK(BM_SnapshotOnly);

void BM_WriteOnly(benchmark::State& bench) {
  // The snapshot is taken once from a temporary state, so only the JSON writing is timed.
  const status::StatusSnapshot snapshot = large_node().snapshot();
  std::string doc;
  for (auto _ : bench) {
    // clear() keeps the string's capacity, so after the first pass each write reuses the buffer.
    // The byte count below multiplies the final size by the iteration count, which holds because
    // every pass writes the same snapshot.
    doc.clear();
    status::append_status_json(doc, snapshot);
    benchmark::DoNotOptimize(doc.data());
  }
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * doc.size()));
}
BENCHMARK(BM_WriteOnly);

void BM_ReadDocument(benchmark::State& bench) {
  const std::string doc = status::status_json(large_node().snapshot());
  for (auto _ : bench) {
    Result<status::StatusSnapshot> r = status::read_status_json(doc);
    // A parse failure marks the benchmark as skipped, with the error's message, instead of
    // reporting a time.
    if (!r.ok()) bench.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * doc.size()));
}
BENCHMARK(BM_ReadDocument);

}  // namespace
BENCHMARK_MAIN();
