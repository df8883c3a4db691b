#include "collectors/gpu.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/logging.hpp"
#include "base/saturating.hpp"
#include "collectors/counter_growth.hpp"
#include "collectors/energy_carry.hpp"
#include "collectors/event_worker.hpp"
#include "collectors/gpu_mig.hpp"
#include "metrics/registry.hpp"
#include "runtime/bounded_calls.hpp"
#include "text/format.hpp"

namespace agent_core::collectors {

namespace nv = agent_core::nvml;

namespace {

constexpr std::string_view kTarget = "agent_core::collectors::gpu";

constexpr unsigned long long kThermalMask = 0x60;
constexpr unsigned long long kPowerMask = 0x84;
constexpr unsigned long long kThrottleBitsUsed = 0x1FF;
constexpr unsigned int kNvLinkCount = 6;
constexpr unsigned int kNvLinkUtilCounter = 1;
constexpr int kCollectEventPolls = 32;

struct NvLinkErrorCounter {
  nvmlNvLinkErrorCounter_t counter;
  const char* name;
};
constexpr NvLinkErrorCounter kNvLinkErrorCounters[] = {
    {nv::kNvLinkErrorDlReplay, "dl_replay"},
    {nv::kNvLinkErrorDlRecovery, "dl_recovery"},
    {nv::kNvLinkErrorDlCrcFlit, "dl_crc_flit"},
    {nv::kNvLinkErrorDlCrcData, "dl_crc_data"},
};

struct EccKind {
  nvmlEccCounterType_t counter;
  const char* label;
};
constexpr EccKind kEccKinds[] = {{nv::kVolatileEcc, "volatile"}, {nv::kAggregateEcc, "aggregate"}};

std::string read_uuid_text(const char* buffer, std::size_t size) {
  return text::sanitize_utf8(nv::text_from_buffer(buffer, size));
}

Error nvml_error(nvmlReturn_t rc) {
  return Error(nv::error_description(rc));
}

// What the collector is built with, fixed before any job runs.
struct Settings {
  status::StatusState status;
  ClockPtr clock;
  nv::LibraryPaths paths;
  std::string resource_prefix;
  DeviceFilter visible_filter;
  DeviceFilter mig_filter;
  bool enable_gpu_mig = false;
  bool enable_gpu_events = false;
  bool k8s_mode = false;
};

// What one collection leaves to the next. The number of the collection that made a reading
// tells whether it is the one just before: what integrates over time (energy, PCIe bytes) is
// counted only between two readings that were both made, never over a gap of failed ones.
struct Carried {
  std::unique_ptr<EventReceiver> events;
  // Keyed "<gpu index>:<volatile|aggregate>".
  GrowthTracker<std::string> ecc_totals;
  // By device position: the last power reading, when and in which collection it was taken, and
  // the energy below a joule not yet counted.
  struct PowerSample {
    double watts = 0;
    uint64_t at_ns = 0;
    uint64_t collection = 0;
    EnergyCarry energy;
  };
  std::map<uint32_t, PowerSample> power_samples;
  // By device position: when and in which collection the device was last read.
  struct Visit {
    uint64_t at_ns = 0;
    uint64_t collection = 0;
  };
  std::map<uint32_t, Visit> pcie_visits;
  GrowthTracker<uint32_t> replay_totals;  // by device position
  // By device position and link.
  GrowthTracker<std::pair<uint32_t, uint32_t>> nvlink_rx_totals;
  GrowthTracker<std::pair<uint32_t, uint32_t>> nvlink_tx_totals;
  // By device position, link and error counter.
  GrowthTracker<std::tuple<uint32_t, uint32_t, nvmlNvLinkErrorCounter_t>> nvlink_error_totals;
  // Keyed "<gpu index>:<mig id>:<counter>".
  GrowthTracker<std::string> mig_ecc_totals;
  // The MIG library, kept loaded once a probe has loaded it, so that later probes load nothing.
  nv::ResidentNames mig_library;
  // The collection whose probe found no MIG view to open: the same library is not tried again
  // for its other GPUs (each try of a library that is not there makes a child).
  uint64_t mig_library_missing_in = 0;
};

}  // namespace

// What the collector shares with its jobs: one that a call keeps past its deadline goes on
// holding it after the caller, or the collector itself, has gone.
struct GpuCollector::Shared {
  explicit Shared(Settings s) : settings(std::move(s)) {}

  const Settings settings;

  enum class Phase { Starting, Started, Inert };
  // The library's start and what it gave; under `mutex`.
  mutable std::mutex mutex;
  Phase phase = Phase::Starting;
  bool start_begun = false;
  bool start_dropped = false;  // create gave up on the start before it began: it never will
  std::shared_ptr<const nv::Handle> nvml;
  std::optional<std::string> start_failure;  // why the start failed, once it has
  bool failure_told = false;                 // its warning was given
  bool closed = false;                       // the collector has gone
  uint64_t collections = 0;                  // begun, this one included

  // Held by the job that starts the library or reads it, for its whole run: `carried` is
  // touched only under it, so a job left behind by its caller never meets the next one.
  std::mutex in_use;
  Carried carried;
};

// A collection that needs the library, as its worker runs it: it owns or shares everything it
// touches, since it may go on after its caller has stopped waiting. The registry is a copy (it
// shares every value).
struct GpuCollector::Job {
  std::shared_ptr<Shared> shared;
  // Read through this while the job runs. Not held before or after: whoever lets the library go
  // last shuts it down, and that is the collector's release unless a call is out.
  std::weak_ptr<const nv::Handle> nvml;
  uint64_t collection = 0;  // its number
  std::optional<metrics::MetricsRegistry> registry;

  Result<void> operator()(runtime::CallWatch& watch);
};

namespace {

// Per-device texts and the handle, worked out afresh for every device in every collect.
struct DeviceContext {
  nvmlDevice_t device = nullptr;
  uint32_t position = 0;
  std::string index;
  std::string uuid;
  std::string resource_label;
  uint64_t now = 0;

  std::array<std::string_view, 2> labels() const { return {uuid, index}; }
};

// The event set of one collection: registered with each admitted device, polled without
// waiting after the device loop, released at the end (also on an early return).
class CollectEventSet {
 public:
  CollectEventSet(const nv::Handle::Calls& h, bool enabled) : h_(h) {
    if (enabled && h_.nvmlEventSetCreate(&set_) != nv::kSuccess) set_ = nullptr;
  }
  ~CollectEventSet() {
    // The free is made also for a job whose caller has stopped waiting; refused only while a
    // call into the library is still out, and then the set is left.
    try {
      release();
    } catch (...) {
    }
  }
  CollectEventSet(const CollectEventSet&) = delete;
  CollectEventSet& operator=(const CollectEventSet&) = delete;

  void add(nvmlDevice_t device) {
    if (set_ == nullptr) return;
    // A failed registration ends this collection's polling.
    if (h_.nvmlDeviceRegisterEvents(device, nv::kEventMaskUsed, set_) != nv::kSuccess) release();
  }

  void poll(metrics::MetricsRegistry& r,
            const std::map<std::string, std::string, std::less<>>& uuid_index) {
    if (set_ == nullptr) return;
    for (int i = 0; i < kCollectEventPolls; ++i) {
      nvmlEventData_t data{};
      if (h_.nvmlEventSetWait_v2(set_, &data, 0u) != nv::kSuccess) break;
      char buffer[nv::kUuidBufferSize] = {};
      std::string uuid =
          h_.nvmlDeviceGetUUID(data.device, buffer, nv::kUuidBufferSize) == nv::kSuccess
              ? read_uuid_text(buffer, sizeof buffer)
              : std::string("unknown");
      auto found = uuid_index.find(uuid);
      std::string_view index =
          found != uuid_index.end() ? std::string_view(found->second) : "unknown";
      std::string_view kind = collect_event_kind(data.eventType);
      r.gpu_events_total.with({uuid, index, kind}).inc();
      if (kind == "xid") r.gpu_xid_errors_total.with({uuid, index}).inc();
    }
  }

 private:
  void release() {
    nvmlEventSet_t set = std::exchange(set_, nullptr);
    if (set != nullptr) h_.nvmlEventSetFree(set);
  }
  const nv::Handle::Calls& h_;
  nvmlEventSet_t set_ = nullptr;
};

// One collection's reading of every device, on a worker, under the shared state's `in_use`.
class Collection {
 public:
  Collection(const Settings& settings, Carried& carried, const nv::Handle::Calls& h,
             runtime::CallWatch& watch, metrics::MetricsRegistry& r, uint64_t number)
      : s_(settings), c_(carried), h_(h), watch_(watch), r_(r), number_(number) {}

  Result<void> read(unsigned int count);

 private:
  bool admitted(std::string_view uuid, std::string_view index) const;
  void read_device(DeviceContext& d, status::GpuStatus& status);
  status::GpuIdentity read_identity(const DeviceContext& d) const;
  status::GpuTopo read_topology(const DeviceContext& d) const;
  void read_usage(DeviceContext& d, status::GpuStatus& status);
  void read_fan_and_clocks(DeviceContext& d, status::GpuStatus& status);
  status::GpuHealth read_health(DeviceContext& d);
  void read_ecc(DeviceContext& d, status::GpuStatus& status);
  void read_throttle(DeviceContext& d, status::GpuStatus& status);
  void read_pcie(DeviceContext& d);
  void read_nvlink(DeviceContext& d, status::GpuStatus& status);
  void read_link_gauges(DeviceContext& d, const status::GpuTopo& topo);
  void read_mig(DeviceContext& d, status::GpuStatus& status);
  void drain_events();
  // Whether a reading taken in collection `collection` is the one just before this one.
  bool follows(uint64_t collection) const { return collection + 1 == number_; }

  const Settings& s_;
  Carried& c_;
  const nv::Handle::Calls& h_;
  runtime::CallWatch& watch_;
  metrics::MetricsRegistry& r_;
  const uint64_t number_;
};

bool Collection::admitted(std::string_view uuid, std::string_view index) const {
  if (!filter_admits(s_.visible_filter, uuid, index)) return false;
  if (s_.enable_gpu_mig && !filter_admits(s_.mig_filter, uuid, index)) return false;
  return true;
}

Result<void> Collection::read(unsigned int count) {
  drain_events();
  CollectEventSet events(h_, s_.enable_gpu_events);

  std::vector<status::GpuStatus> statuses;
  statuses.reserve(count);
  std::map<std::string, std::string, std::less<>> uuid_index;
  for (unsigned int i = 0; i < count; ++i) {
    DeviceContext d;
    if (nvmlReturn_t rc = h_.nvmlDeviceGetHandleByIndex_v2(i, &d.device); rc != nv::kSuccess)
      return nvml_error(rc);
    d.position = i;
    d.index = std::to_string(i);
    char buffer[nv::kUuidBufferSize] = {};
    d.uuid = h_.nvmlDeviceGetUUID(d.device, buffer, nv::kUuidBufferSize) == nv::kSuccess
                 ? read_uuid_text(buffer, sizeof buffer)
                 : "GPU-" + d.index;
    if (!admitted(d.uuid, d.index)) continue;
    d.resource_label = s_.k8s_mode ? s_.resource_prefix + "/gpu" : d.index;
    uuid_index[d.uuid] = d.index;
    events.add(d.device);
    d.now = s_.clock->monotonic_ns();
    status::GpuStatus& status = statuses.emplace_back();
    read_device(d, status);
  }
  events.poll(r_, uuid_index);
  s_.status.set_gpu_statuses(std::move(statuses));
  return Ok();
}

void Collection::read_device(DeviceContext& d, status::GpuStatus& status) {
  const auto labels = d.labels();

  status.uuid = d.uuid;
  status.gpu = d.index;
  status.vendor = status::GpuVendor::Nvidia;
  status.capabilities = status::GpuCapabilities{s_.enable_gpu_mig, false, false};

  r_.pcie_bandwidth_percent.with(labels).set(0);

  status.identity = read_identity(d);
  status.topo = read_topology(d);
  read_usage(d, status);
  read_fan_and_clocks(d, status);
  status.health = read_health(d);
  read_ecc(d, status);
  read_throttle(d, status);

  // Present from the first collection, before anything is added to them.
  r_.gpu_energy_joules_total.with(labels);
  r_.gpu_pcie_correctable_errors_total.with(labels);
  r_.gpu_pcie_atomic_requests_total.with(labels);
  r_.gpu_copy_utilization_percent.with(labels).set(0);

  read_pcie(d);
  read_nvlink(d, status);
  read_link_gauges(d, *status.topo);

  if (!s_.enable_gpu_mig) {
    r_.gpu_mig_supported.with(labels).set(0);
    r_.gpu_mig_enabled.with(labels).set(0);
  } else {
    read_mig(d, status);
  }
}

status::GpuIdentity Collection::read_identity(const DeviceContext& d) const {
  status::GpuIdentity identity;
  nvmlPciInfo_t pci{};
  if (h_.nvmlDeviceGetPciInfo_v3(d.device, &pci) == nv::kSuccess) {
    identity.pci_bus_id = text::sanitize_utf8(nv::text_from_buffer(pci.busId, sizeof pci.busId));
    identity.pci_domain = pci.domain;
    identity.pci_bus = pci.bus;
    identity.pci_device = pci.device;
    identity.device_id = pci.pciDeviceId;
    identity.subsystem_id = pci.pciSubSystemId;
  }
  char version[nv::kVersionBufferSize] = {};
  if (h_.nvmlSystemGetDriverVersion(version, nv::kVersionBufferSize) == nv::kSuccess)
    identity.driver_version = text::sanitize_utf8(nv::text_from_buffer(version, sizeof version));
  std::fill(std::begin(version), std::end(version), '\0');
  if (h_.nvmlSystemGetNVMLVersion(version, nv::kVersionBufferSize) == nv::kSuccess)
    identity.nvml_version = text::sanitize_utf8(nv::text_from_buffer(version, sizeof version));
  int cuda = 0;
  if (h_.nvmlSystemGetCudaDriverVersion_v2(&cuda) == nv::kSuccess)
    identity.cuda_driver_version = cuda;
  return identity;
}

status::GpuTopo Collection::read_topology(const DeviceContext& d) const {
  status::GpuTopo topo;
  unsigned int value = 0;
  if (h_.nvmlDeviceGetCurrPcieLinkGeneration(d.device, &value) == nv::kSuccess)
    topo.pci_link_gen = value;
  if (h_.nvmlDeviceGetCurrPcieLinkWidth(d.device, &value) == nv::kSuccess)
    topo.pci_link_width = value;
  return topo;
}

void Collection::read_usage(DeviceContext& d, status::GpuStatus& status) {
  const auto labels = d.labels();
  // The readings with a single-label copy in Kubernetes mode.
  auto set_with_compat = [&](const auto& family, const auto& compat, double v) {
    family.with(labels).set(v);
    if (s_.k8s_mode) compat.with({d.resource_label}).set(v);
  };

  nvmlUtilization_t util{};
  if (h_.nvmlDeviceGetUtilizationRates(d.device, &util) == nv::kSuccess) {
    double percent = util.gpu;
    set_with_compat(r_.gpu_utilization_percent, r_.gpu_utilization_percent_compat, percent);
    status.util_percent = percent;
  }

  nvmlMemory_t memory{};
  if (h_.nvmlDeviceGetMemoryInfo(d.device, &memory) == nv::kSuccess) {
    double total = static_cast<double>(memory.total);
    double used = static_cast<double>(memory.used);
    r_.gpu_memory_total_bytes.with(labels).set(total);
    set_with_compat(r_.gpu_memory_used_bytes, r_.gpu_memory_used_bytes_compat, used);
    status.memory_total_bytes = total;
    status.memory_used_bytes = used;
  }

  unsigned int value = 0;
  if (h_.nvmlDeviceGetTemperature(d.device, nv::kTemperatureGpu, &value) == nv::kSuccess) {
    double celsius = value;
    set_with_compat(r_.gpu_temperature_celsius, r_.gpu_temperature_celsius_compat, celsius);
    status.temperature_celsius = celsius;
  }

  if (h_.nvmlDeviceGetPowerUsage(d.device, &value) == nv::kSuccess) {
    double watts = value / 1000.0;
    set_with_compat(r_.gpu_power_watts, r_.gpu_power_watts_compat, watts);
    status.power_watts = watts;
    // Each interval is charged at the power measured at its start, and only an interval
    // whose both ends were read: a gap of failed readings is not charged at all.
    auto [sample, first] = c_.power_samples.try_emplace(d.position);
    if (!first && follows(sample->second.collection)) {
      double elapsed = seconds_between(sample->second.at_ns, d.now);
      if (elapsed > 0)
        r_.gpu_energy_joules_total.with(labels).inc_by(
            sample->second.energy.add_joules(elapsed * sample->second.watts));
    }
    sample->second.watts = watts;
    sample->second.at_ns = d.now;
    sample->second.collection = number_;
  }

  if (h_.nvmlDeviceGetPowerManagementLimit(d.device, &value) == nv::kSuccess)
    r_.gpu_power_limit_watts.with(labels).set(value / 1000.0);
}

void Collection::read_fan_and_clocks(DeviceContext& d, status::GpuStatus& status) {
  const auto labels = d.labels();
  unsigned int value = 0;
  if (h_.nvmlDeviceGetFanSpeed_v2(d.device, 0u, &value) == nv::kSuccess) {
    r_.gpu_fan_speed_percent.with(labels).set(value);
    status.fan_percent = value;
  }
  if (h_.nvmlDeviceGetClockInfo(d.device, nv::kClockSm, &value) == nv::kSuccess) {
    r_.gpu_clock_sm_mhz.with(labels).set(value);
    status.clock_sm_mhz = value;
  }
  if (h_.nvmlDeviceGetClockInfo(d.device, nv::kClockMem, &value) == nv::kSuccess) {
    r_.gpu_clock_mem_mhz.with(labels).set(value);
    status.clock_mem_mhz = value;
  }
  if (h_.nvmlDeviceGetClockInfo(d.device, nv::kClockGraphics, &value) == nv::kSuccess)
    r_.gpu_clock_graphics_mhz.with(labels).set(value);
}

status::GpuHealth Collection::read_health(DeviceContext& d) {
  const auto labels = d.labels();
  status::GpuHealth health;
  nvmlPstates_t pstate = 0;
  if (h_.nvmlDeviceGetPerformanceState(d.device, &pstate) == nv::kSuccess) {
    std::optional<uint32_t> number;
    if (pstate >= 0 && pstate <= 15)
      number = static_cast<uint32_t>(pstate);
    else if (pstate == nv::kPstateUnknown)
      number = 16;
    if (number.has_value()) {
      r_.gpu_pstate.with(labels).set(*number);
      health.pstate = number;
    }
  }

  nvmlBAR1Memory_t bar1{};
  if (h_.nvmlDeviceGetBAR1MemoryInfo(d.device, &bar1) == nv::kSuccess) {
    r_.gpu_bar1_total_bytes.with(labels).set(static_cast<double>(bar1.bar1Total));
    r_.gpu_bar1_used_bytes.with(labels).set(static_cast<double>(bar1.bar1Used));
    health.bar1_total_bytes = bar1.bar1Total;
    health.bar1_used_bytes = bar1.bar1Used;
  }

  unsigned int value = 0, period = 0;
  if (h_.nvmlDeviceGetEncoderUtilization(d.device, &value, &period) == nv::kSuccess) {
    r_.gpu_encoder_utilization_percent.with(labels).set(value);
    health.encoder_util_percent = value;
  }
  if (h_.nvmlDeviceGetDecoderUtilization(d.device, &value, &period) == nv::kSuccess) {
    r_.gpu_decoder_utilization_percent.with(labels).set(value);
    health.decoder_util_percent = value;
  }
  return health;
}

void Collection::read_ecc(DeviceContext& d, status::GpuStatus& status) {
  bool raised = false;
  for (const EccKind& kind : kEccKinds) {
    unsigned long long corrected = 0, uncorrected = 0;
    auto series = r_.gpu_ecc_errors_total.with({d.uuid, d.index, kind.label});
    if (h_.nvmlDeviceGetTotalEccErrors(d.device, nv::kMemoryErrorCorrected, kind.counter,
                                       &corrected) != nv::kSuccess ||
        h_.nvmlDeviceGetTotalEccErrors(d.device, nv::kMemoryErrorUncorrected, kind.counter,
                                       &uncorrected) != nv::kSuccess)
      continue;
    uint64_t total = saturating_add(corrected, uncorrected);
    Growth growth = c_.ecc_totals.update(d.index + ":" + kind.label, total);
    series.inc_by(growth.amount);
    if (growth.amount > 0) raised = true;
  }
  r_.gpu_degradation_ecc.with(d.labels()).set(raised ? 1 : 0);

  nvmlEnableState_t current = 0, pending = 0;
  if (h_.nvmlDeviceGetEccMode(d.device, &current, &pending) == nv::kSuccess) {
    bool enabled = current == nv::kFeatureEnabled;
    r_.gpu_ecc_mode.with(d.labels()).set(enabled ? 1 : 0);
    status.health->ecc_mode = enabled ? "enabled" : "disabled";
  }
}

void Collection::read_throttle(DeviceContext& d, status::GpuStatus& status) {
  unsigned long long mask = 0;
  bool thermal = false, power = false, other = false;
  if (h_.nvmlDeviceGetCurrentClocksThrottleReasons(d.device, &mask) == nv::kSuccess) {
    mask &= kThrottleBitsUsed;
    thermal = (mask & kThermalMask) != 0;
    power = (mask & kPowerMask) != 0;
    other = !thermal && !power;
    if (thermal) status.health->throttle_reasons.emplace_back("thermal");
    if (power) status.health->throttle_reasons.emplace_back("power");
  }
  r_.gpu_throttle_reason.with({d.uuid, d.index, "thermal"}).set(thermal ? 1 : 0);
  r_.gpu_throttle_reason.with({d.uuid, d.index, "power"}).set(power ? 1 : 0);
  r_.gpu_throttle_reason.with({d.uuid, d.index, "other"}).set(other ? 1 : 0);
  r_.gpu_degradation_throttle.with(d.labels()).set(thermal || power ? 1 : 0);
  status.thermal_throttle = thermal;
  status.power_throttle = power;
}

void Collection::read_pcie(DeviceContext& d) {
  const auto labels = d.labels();
  auto tx_series = r_.gpu_pcie_tx_bytes_total.with(labels);
  auto rx_series = r_.gpu_pcie_rx_bytes_total.with(labels);
  // The throughput is a rate: it integrates over the time since this device's visit in the
  // collection just before, and over no longer gap.
  auto previous = c_.pcie_visits.find(d.position);
  if (previous != c_.pcie_visits.end() && follows(previous->second.collection)) {
    double elapsed = seconds_between(previous->second.at_ns, d.now);
    if (elapsed > 0) {
      unsigned int tx = 0, rx = 0;
      bool tx_ok =
          h_.nvmlDeviceGetPcieThroughput(d.device, nv::kPcieUtilTxBytes, &tx) == nv::kSuccess;
      if (tx_ok) tx_series.inc_by(saturating_u64(static_cast<double>(tx) * 1024.0 * elapsed));
      bool rx_ok =
          h_.nvmlDeviceGetPcieThroughput(d.device, nv::kPcieUtilRxBytes, &rx) == nv::kSuccess;
      if (rx_ok) rx_series.inc_by(saturating_u64(static_cast<double>(rx) * 1024.0 * elapsed));
      if (tx_ok && rx_ok) {
        unsigned int max_gen = 0, max_width = 0, speed = 0;
        bool gen_ok = h_.nvmlDeviceGetMaxPcieLinkGeneration(d.device, &max_gen) == nv::kSuccess;
        bool width_ok = h_.nvmlDeviceGetMaxPcieLinkWidth(d.device, &max_width) == nv::kSuccess;
        bool speed_ok = h_.nvmlDeviceGetPcieSpeed(d.device, &speed) == nv::kSuccess;
        if (gen_ok && width_ok && speed_ok) {
          double capacity = static_cast<double>(std::max(max_width, 1u)) * speed * 1e6 * 0.125;
          if (capacity > 0) {
            double share = (static_cast<double>(tx) + static_cast<double>(rx)) * 1024.0 / capacity;
            r_.pcie_bandwidth_percent.with(labels).set(std::min(share, 1.0) * 100.0);
          }
        }
      }
    }
  }
  c_.pcie_visits[d.position] = {d.now, number_};
}

void Collection::read_nvlink(DeviceContext& d, status::GpuStatus& status) {
  std::vector<status::FabricLink> links;
  for (unsigned int link = 0; link < kNvLinkCount; ++link) {
    nvmlEnableState_t active = 0;
    if (h_.nvmlDeviceGetNvLinkState(d.device, link, &active) != nv::kSuccess ||
        active != nv::kFeatureEnabled)
      continue;
    std::string link_text = std::to_string(link);
    const std::array<std::string_view, 3> labels{d.uuid, d.index, link_text};
    nvmlNvLinkUtilizationControl_t control{nv::kNvLinkCounterUnitBytes, nv::kNvLinkPacketFilterAll};
    (void)h_.nvmlDeviceSetNvLinkUtilizationControl(d.device, link, kNvLinkUtilCounter, &control,
                                                   0u);

    unsigned long long rx = 0, tx = 0;
    if (h_.nvmlDeviceGetNvLinkUtilizationCounter(d.device, link, kNvLinkUtilCounter, &rx, &tx) ==
        nv::kSuccess) {
      const auto key = std::make_pair(d.position, link);
      Growth rx_growth = c_.nvlink_rx_totals.update(key, rx);
      Growth tx_growth = c_.nvlink_tx_totals.update(key, tx);
      // The first reading only sets the reference: the link has no entry before it has a growth.
      if (!rx_growth.first) {
        if (!rx_growth.fell) r_.gpu_nvlink_rx_bytes_total.with(labels).inc_by(rx_growth.amount);
        if (!tx_growth.fell) r_.gpu_nvlink_tx_bytes_total.with(labels).inc_by(tx_growth.amount);
        status::FabricLink entry;
        entry.link = link;
        entry.link_type = status::FabricLinkType::NvLink;
        entry.rx_bytes = rx_growth.amount;
        entry.tx_bytes = tx_growth.amount;
        links.push_back(std::move(entry));
      }
    }

    for (const NvLinkErrorCounter& counter : kNvLinkErrorCounters) {
      unsigned long long v = 0;
      if (h_.nvmlDeviceGetNvLinkErrorCounter(d.device, link, counter.counter, &v) != nv::kSuccess)
        continue;
      Growth growth =
          c_.nvlink_error_totals.update(std::make_tuple(d.position, link, counter.counter), v);
      if (!growth.fell) r_.gpu_nvlink_errors_total.with(labels).inc_by(growth.amount);
      // The entry's errors are the largest raw counter of the link, not a sum.
      for (status::FabricLink& entry : links) {
        if (entry.link != link) continue;
        entry.errors =
            entry.errors.has_value() ? std::max<uint64_t>(*entry.errors, v) : uint64_t{v};
      }
    }
  }
  if (!links.empty()) status.fabric_links = std::move(links);
}

// The link's width and generation as the topology read them this collection.
void Collection::read_link_gauges(DeviceContext& d, const status::GpuTopo& topo) {
  const auto labels = d.labels();
  r_.gpu_pcie_uncorrectable_errors_total.with(labels);
  r_.pcie_link_width.with(labels).set(topo.pci_link_width.value_or(0));
  r_.pcie_link_gen.with(labels).set(topo.pci_link_gen.value_or(0));
  unsigned int value = 0;
  auto replay = r_.gpu_pcie_replay_errors_total.with(labels);
  if (h_.nvmlDeviceGetPcieReplayCounter(d.device, &value) == nv::kSuccess)
    replay.inc_by(c_.replay_totals.update(d.position, value).amount);
}

void Collection::read_mig(DeviceContext& d, status::GpuStatus& status) {
  if (c_.mig_library_missing_in == number_) return;
  std::optional<status::MigTree> tree = probe_mig(s_.paths.mig, c_.mig_library, d.device, watch_);
  if (!tree) {
    c_.mig_library_missing_in = number_;
    return;
  }
  MigParent parent{d.uuid, d.index, std::nullopt};
  if (s_.k8s_mode) parent.resource_prefix = s_.resource_prefix;
  export_mig(r_, parent, *tree, c_.mig_ecc_totals);
  status.mig_tree = std::move(tree);
}

void Collection::drain_events() {
  if (!c_.events) return;
  EventRecord record;
  while (c_.events->try_receive(record) == EventReceiver::Status::Record) {
    const std::array<std::string_view, 2> labels{record.uuid, record.gpu_index};
    r_.gpu_events_total.with({record.uuid, record.gpu_index, record.kind}).inc();
    r_.gpu_last_event_unix_ms.with(labels).set(static_cast<double>(record.unix_ms));
    if (record.kind == "ecc_single") {
      r_.gpu_ecc_corrected_total.with({record.uuid, record.gpu_index, "ecc_single"}).inc();
    } else if (record.kind == "ecc_double") {
      r_.gpu_ecc_uncorrected_total.with({record.uuid, record.gpu_index, "ecc_double"}).inc();
    } else if (record.kind == "xid") {
      r_.gpu_xid_errors_total.with(labels).inc();
      r_.gpu_last_xid_code.with(labels).set(record.xid.value_or(-1));
    }
  }
}

// Starts the library on a worker and takes it up, however late the start returns: the handle,
// the event worker and its channel, or the failure's text.
void start_library(GpuCollector::Shared& shared, runtime::CallWatch& watch);

Settings settings_for(const GpuOptions& options, status::StatusState status,
                      const CollectorEnv& env, nv::LibraryPaths paths) {
  Settings s{std::move(status)};
  s.clock = env.clock ? env.clock : system_clock();
  s.paths = std::move(paths);
  s.resource_prefix = options.k8s_mode ? "nvidia.com" : "korven.dev";
  s.enable_gpu_mig = options.enable_gpu_mig;
  s.enable_gpu_events = options.enable_gpu_events;
  s.k8s_mode = options.k8s_mode;
  // A variable that is unset or not valid text counts as unset.
  auto variable = [&](const char* name) -> std::optional<std::string> {
    if (!env.env) return std::nullopt;
    auto value = env.env(name);
    if (value.has_value() && !text::is_valid_utf8(*value)) return std::nullopt;
    return value;
  };
  auto visible_env = variable("NVIDIA_VISIBLE_DEVICES");
  auto mig_env = variable("NVIDIA_MIG_CONFIG_DEVICES");
  s.visible_filter = build_filter(
      options.gpu_visible_devices.has_value() ? options.gpu_visible_devices : visible_env);
  s.mig_filter =
      build_filter(options.mig_config_devices.has_value() ? options.mig_config_devices : mig_env);
  return s;
}

}  // namespace

GpuCollector::GpuCollector(const GpuOptions& options, status::StatusState status, CollectorEnv env,
                           nv::LibraryPaths paths)
    : shared_(std::make_shared<Shared>(
          settings_for(options, std::move(status), env, std::move(paths)))),
      // One key for the whole library: at most one thread is ever held in it, and a release
      // beside it.
      calls_(std::make_unique<runtime::BoundedCalls>(runtime::BoundedCallsOptions{
          kDeadline, 4, 1, "calling the GPU library", "a call into the GPU library"})) {}

GpuCollector::~GpuCollector() {
  std::shared_ptr<const nv::Handle> nvml;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    nvml = std::move(shared_->nvml);
  }
  if (!nvml) return;
  // While a call is out, no worker is started: the call may be an open that holds the loader's
  // lock, which a thread's start waits on. Ours then goes with the state that job shares, so the
  // job's end releases it.
  if (calls_->refusal(nv::library_call("nvmlShutdown"))) {
    std::lock_guard lock(shared_->mutex);
    shared_->nvml = std::move(nvml);
    return;
  }
  // Whoever drops the last reference shuts the library down: a job still out keeps its own, and
  // ours is dropped on a worker, so that a shutdown that does not return holds nothing else.
  auto release = [nvml = std::move(nvml)](runtime::CallWatch& watch) mutable {
    std::shared_ptr<const nv::Handle> ours = std::move(nvml);
    const runtime::EnteredCall entered(watch, nv::library_call("nvmlShutdown"));
    ours.reset();
    return 0;
  };
  (void)calls_->run_now(std::move(release));
}

GpuCollector::Created GpuCollector::create(const GpuOptions& options, status::StatusState status,
                                           CollectorEnv env, nv::LibraryPaths paths) {
  std::unique_ptr<GpuCollector> c(
      new GpuCollector(options, std::move(status), std::move(env), std::move(paths)));
  auto start = [shared = c->shared_](runtime::CallWatch& watch) {
    start_library(*shared, watch);
    return 0;
  };
  Result<int> started = c->calls_->run_now(std::move(start));
  std::optional<std::string> warning;
  {
    Shared& s = *c->shared_;
    std::lock_guard lock(s.mutex);
    if (!started.ok() && !s.start_begun) {
      // No worker took the start in time, and none ever will: the library is not used.
      s.start_dropped = true;
      s.phase = Shared::Phase::Inert;
      s.start_failure = started.error().log_text();
    }
    if (s.phase == Shared::Phase::Inert) {
      // The channel closed with the failed start, and no event worker started.
      s.failure_told = true;
      warning = "GPU collector disabled: " + s.start_failure.value_or("");
    } else if (!started.ok() && s.phase == Shared::Phase::Starting) {
      // The start goes on on its worker; the collections fail until it has returned.
      c->start_late_ = std::move(started).error();
    }
  }
  return Created{std::move(c), std::move(warning)};
}

namespace {

void start_library(GpuCollector::Shared& shared, runtime::CallWatch& watch) {
  {
    std::lock_guard lock(shared.mutex);
    if (shared.start_dropped) return;
    shared.start_begun = true;
  }
  const Settings& s = shared.settings;
  std::shared_ptr<const nv::Handle> nvml;
  std::optional<std::string> failure;
  {
    std::lock_guard busy(shared.in_use);
    auto started = nv::Handle::init(s.paths.main, watch);
    if (started.ok())
      nvml = std::move(started).value();
    else
      failure = started.error().message();
    bool closed = false;
    {
      std::lock_guard lock(shared.mutex);
      closed = shared.closed;
    }
    if (closed) return;  // the collector has gone: the handle goes with this job
    if (nvml && s.enable_gpu_events) {
      EventChannel channel = make_event_channel();
      EventWorkerOptions worker;
      worker.library_path = s.paths.main;
      worker.clock = s.clock;
      spawn_event_worker(std::move(channel.sender), s.visible_filter, std::move(worker));
      shared.carried.events = std::move(channel.receiver);
    }
  }
  // Told once `in_use` is free, so that a collection that sees the library started finds it so.
  std::lock_guard lock(shared.mutex);
  shared.phase = nvml ? GpuCollector::Shared::Phase::Started : GpuCollector::Shared::Phase::Inert;
  shared.nvml = std::move(nvml);
  shared.start_failure = std::move(failure);
}

}  // namespace

Result<void> GpuCollector::Job::operator()(runtime::CallWatch& watch) {
  const std::shared_ptr<const nv::Handle> library = nvml.lock();
  if (!library) return Error("reading the GPUs: the library has been released");
  const nv::Handle::Calls h = library->calls(watch);
  unsigned int count = 0;
  // Refused at once while an earlier call into the library has not returned.
  const nvmlReturn_t counted = h.nvmlDeviceGetCount_v2(&count);
  // An earlier job that its caller gave up between two calls may still be reading.
  std::unique_lock busy(shared->in_use, std::try_to_lock);
  if (!busy.owns_lock()) return Error("reading the GPUs: an earlier collection has not ended");
  if (counted != nv::kSuccess) return nvml_error(counted);
  return Collection(shared->settings, shared->carried, h, watch, *registry, collection).read(count);
}

std::optional<Result<void>> GpuCollector::settled_without_library(
    metrics::MetricsRegistry& registry, Job& job) {
  std::optional<std::string> warning;
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->collections;
    switch (shared_->phase) {
      case Shared::Phase::Started:
        start_late_.reset();
        job = Job{shared_, shared_->nvml, shared_->collections, registry};
        return std::nullopt;
      case Shared::Phase::Starting:
        if (start_late_) {
          Error late = std::move(*start_late_);
          start_late_.reset();
          return late;
        }
        return Error("calling nvmlInit_v2: it has not returned");
      case Shared::Phase::Inert:
        start_late_.reset();
        if (!shared_->failure_told)
          warning = "GPU collector disabled: " + shared_->start_failure.value_or("");
        shared_->failure_told = true;
        break;
    }
  }
  // A start that failed late: told as a failed start is told at once, and nothing is read.
  if (warning) {
    logging::warn(kTarget, *warning);
    registry.agent_collector_disabled.with({"gpu"}).set(1);
  }
  return Ok();
}

boost::asio::awaitable<Result<void>> GpuCollector::collect(metrics::MetricsRegistry& registry) {
  Job job;
  if (auto settled = settled_without_library(registry, job)) co_return std::move(*settled);
  if (auto refused = refused_at_once()) co_return std::move(*refused);
  Result<Result<void>> outcome = co_await calls_->run(std::move(job));
  if (!outcome.ok()) co_return std::move(outcome).error();
  co_return std::move(outcome).value();
}

Result<void> GpuCollector::collect_now(metrics::MetricsRegistry& registry) {
  Job job;
  if (auto settled = settled_without_library(registry, job)) return std::move(*settled);
  if (auto refused = refused_at_once()) return std::move(*refused);
  Result<Result<void>> outcome = calls_->run_now(std::move(job));
  if (!outcome.ok()) return std::move(outcome).error();
  return std::move(outcome).value();
}

std::optional<Error> GpuCollector::refused_at_once() const {
  // The job's first call, refused here as the job would be, but without starting a worker for
  // it: a stuck open of the library holds the loader's lock, which a thread's start waits on.
  return calls_->refusal(nv::library_call("nvmlDeviceGetCount_v2"));
}

bool GpuCollector::has_library() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->nvml != nullptr;
}

const std::string& GpuCollector::resource_prefix() const {
  return shared_->settings.resource_prefix;
}

std::size_t GpuCollector::unfinished_calls() const {
  return calls_->unfinished();
}

}  // namespace agent_core::collectors
