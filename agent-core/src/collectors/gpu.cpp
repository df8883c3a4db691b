#include "collectors/gpu.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "config.hpp"
#include "event_worker.hpp"
#include "format.hpp"
#include "metrics.hpp"
#include "runtime/blocking.hpp"
#include "saturating.hpp"

namespace agent_core::collectors {

namespace nv = agent_core::nvml;

namespace {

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

double elapsed_seconds(uint64_t now_ns, uint64_t then_ns) {
  return now_ns > then_ns ? static_cast<double>(now_ns - then_ns) / 1e9 : 0.0;
}

std::string read_uuid_text(const char* buffer, std::size_t size) {
  return format::sanitize_utf8(nv::text_from_buffer(buffer, size));
}

Error nvml_error(nvmlReturn_t rc) { return Error(nv::error_description(rc)); }

std::string placement_text(unsigned start, unsigned size) {
  return std::to_string(start) + ":slice" + std::to_string(size);
}

}  // namespace

// Per-device texts and the handle, worked out afresh for every device in every collect.
struct GpuCollector::DeviceContext {
  nvmlDevice_t device = nullptr;
  uint32_t position = 0;
  std::string index;
  std::string uuid;
  std::string resource_label;
  uint64_t now = 0;
};

// The event set of one collection: registered with each admitted device, polled without
// waiting after the device loop, released at the end (also on an early return).
class GpuCollector::CollectEventSet {
 public:
  CollectEventSet(const nv::Handle* h, bool enabled) : h_(h) {
    if (enabled && h_->nvmlEventSetCreate(&set_) != nv::kSuccess) set_ = nullptr;
  }
  ~CollectEventSet() { release(); }
  CollectEventSet(const CollectEventSet&) = delete;
  CollectEventSet& operator=(const CollectEventSet&) = delete;

  void add(nvmlDevice_t device) {
    if (set_ == nullptr) return;
    // A failed registration ends this collection's polling.
    if (h_->nvmlDeviceRegisterEvents(device, nv::kEventMaskUsed, set_) != nv::kSuccess) release();
  }

  void poll(MetricsRegistry& r, const std::map<std::string, std::string, std::less<>>& uuid_index) {
    if (set_ == nullptr) return;
    for (int i = 0; i < kCollectEventPolls; ++i) {
      nvmlEventData_t data{};
      if (h_->nvmlEventSetWait_v2(set_, &data, 0u) != nv::kSuccess) break;
      char buffer[nv::kUuidBufferSize] = {};
      std::string uuid = h_->nvmlDeviceGetUUID(data.device, buffer, nv::kUuidBufferSize) == nv::kSuccess
                             ? read_uuid_text(buffer, sizeof buffer)
                             : std::string("unknown");
      auto found = uuid_index.find(uuid);
      std::string_view index = found != uuid_index.end() ? std::string_view(found->second) : "unknown";
      std::string_view kind = event_worker::collect_kind(data.eventType);
      r.gpu_events_total.with({uuid, index, kind}).inc();
      if (kind == "xid") r.gpu_xid_errors_total.with({uuid, index}).inc();
    }
  }

 private:
  void release() {
    if (set_ != nullptr) h_->nvmlEventSetFree(set_);
    set_ = nullptr;
  }
  const nv::Handle* h_;
  nvmlEventSet_t set_ = nullptr;
};

GpuOptions GpuOptions::from_config(const AgentConfig& config) {
  GpuOptions o;
  o.enable_gpu_mig = config.enable_gpu_mig;
  o.enable_gpu_events = config.enable_gpu_events;
  o.enable_gpu_amd = config.enable_gpu_amd;
  o.k8s_mode = config.k8s_mode;
  o.gpu_visible_devices = config.gpu_visible_devices;
  o.mig_config_devices = config.mig_config_devices;
  return o;
}

GpuCollector::GpuCollector(const GpuOptions& options, StatusState status, CollectorEnv env, nv::LibraryPaths paths)
    : status_(std::move(status)),
      resource_prefix_(options.k8s_mode ? "nvidia.com" : "korven.dev"),
      enable_gpu_mig_(options.enable_gpu_mig),
      enable_gpu_events_(options.enable_gpu_events),
      enable_gpu_amd_(options.enable_gpu_amd),
      k8s_mode_(options.k8s_mode),
      env_(std::move(env)),
      paths_(std::move(paths)) {
  if (!env_.clock) env_.clock = system_clock();
}

GpuCollector::~GpuCollector() = default;

GpuCollector::Created GpuCollector::create(const AgentConfig& config, StatusState status, CollectorEnv env,
                                           nv::LibraryPaths paths) {
  return create(GpuOptions::from_config(config), std::move(status), std::move(env), std::move(paths));
}

GpuCollector::Created GpuCollector::create(const GpuOptions& options, StatusState status, CollectorEnv env,
                                           nv::LibraryPaths paths) {
  std::unique_ptr<GpuCollector> c(new GpuCollector(options, std::move(status), std::move(env), std::move(paths)));
  // A variable that is unset or not valid text counts as unset.
  auto variable = [&](const char* name) -> std::optional<std::string> {
    if (!c->env_.env) return std::nullopt;
    auto value = c->env_.env(name);
    if (value.has_value() && !format::is_valid_utf8(*value)) return std::nullopt;
    return value;
  };
  auto visible_env = variable("NVIDIA_VISIBLE_DEVICES");
  auto mig_env = variable("NVIDIA_MIG_CONFIG_DEVICES");
  c->visible_filter_ = build_filter(options.gpu_visible_devices.has_value() ? options.gpu_visible_devices : visible_env);
  c->mig_filter_ = build_filter(options.mig_config_devices.has_value() ? options.mig_config_devices : mig_env);

  std::optional<event_worker::Channel> channel;
  if (options.enable_gpu_events) channel.emplace(event_worker::make_channel());

  auto started = nv::Handle::init(c->paths_.main);
  if (!started.ok()) {
    // The channel closes here and no worker starts.
    return Created{std::move(c), "GPU collector disabled: " + started.error().message()};
  }
  c->nvml_ = std::move(started).value();
  if (channel.has_value()) {
    event_worker::WorkerOptions worker;
    worker.library_path = c->paths_.main;
    worker.clock = c->env_.clock;
    event_worker::spawn_event_worker(std::move(channel->sender), c->visible_filter_, std::move(worker));
    c->events_ = std::move(channel->receiver);
  }
  return Created{std::move(c), std::nullopt};
}

boost::asio::awaitable<Result<void>> GpuCollector::collect(MetricsRegistry& registry) {
  if (nvml_ == nullptr) co_return Ok();
  if (env_.blocking == nullptr) co_return collect_now(registry);
  // One hop for the whole body, so a slow library call never holds a run-time thread.
  co_return co_await runtime::run_blocking(*env_.blocking, [this, &registry] { return collect_now(registry); });
}

bool GpuCollector::admitted(std::string_view uuid, std::string_view index) const {
  if (!filter_admits(visible_filter_, uuid, index)) return false;
  if (enable_gpu_mig_ && !filter_admits(mig_filter_, uuid, index)) return false;
  return true;
}

Result<void> GpuCollector::collect_now(MetricsRegistry& r) {
  if (nvml_ == nullptr) return Ok();
  const nv::Handle& h = *nvml_;
  unsigned int count = 0;
  if (nvmlReturn_t rc = h.nvmlDeviceGetCount_v2(&count); rc != nv::kSuccess) return nvml_error(rc);
  drain_events(r);
  CollectEventSet events(nvml_.get(), enable_gpu_events_);

  std::vector<GpuStatus> statuses;
  statuses.reserve(count);
  std::map<std::string, std::string, std::less<>> uuid_index;
  for (unsigned int i = 0; i < count; ++i) {
    DeviceContext d;
    if (nvmlReturn_t rc = h.nvmlDeviceGetHandleByIndex_v2(i, &d.device); rc != nv::kSuccess) return nvml_error(rc);
    d.position = i;
    d.index = std::to_string(i);
    char buffer[nv::kUuidBufferSize] = {};
    d.uuid = h.nvmlDeviceGetUUID(d.device, buffer, nv::kUuidBufferSize) == nv::kSuccess
                 ? read_uuid_text(buffer, sizeof buffer)
                 : "GPU-" + d.index;
    if (!admitted(d.uuid, d.index)) continue;
    d.resource_label = k8s_mode_ ? resource_prefix_ + "/gpu" : d.index;
    uuid_index[d.uuid] = d.index;
    events.add(d.device);
    d.now = env_.clock->monotonic_ns();
    GpuStatus& status = statuses.emplace_back();
    read_device(r, d, status);
  }
  events.poll(r, uuid_index);
  status_.set_gpu_statuses(std::move(statuses));
  return Ok();
}

void GpuCollector::read_device(MetricsRegistry& r, DeviceContext& d, GpuStatus& status) {
  const nv::Handle& h = *nvml_;
  const std::array<std::string_view, 2> labels{d.uuid, d.index};
  const std::array<std::string_view, 1> compat{d.resource_label};

  status.uuid = d.uuid;
  status.gpu = d.index;
  status.vendor = GpuVendor::Nvidia;
  status.capabilities = GpuCapabilities{enable_gpu_mig_, false, false};

  r.pcie_bandwidth_percent.with(labels).set(0);

  // Identity.
  GpuIdentity identity;
  nvmlPciInfo_t pci{};
  if (h.nvmlDeviceGetPciInfo_v3(d.device, &pci) == nv::kSuccess) {
    identity.pci_bus_id = format::sanitize_utf8(nv::text_from_buffer(pci.busId, sizeof pci.busId));
    identity.pci_domain = pci.domain;
    identity.pci_bus = pci.bus;
    identity.pci_device = pci.device;
    identity.device_id = pci.pciDeviceId;
    identity.subsystem_id = pci.pciSubSystemId;
  }
  char version[nv::kVersionBufferSize] = {};
  if (h.nvmlSystemGetDriverVersion(version, nv::kVersionBufferSize) == nv::kSuccess)
    identity.driver_version = format::sanitize_utf8(nv::text_from_buffer(version, sizeof version));
  std::fill(std::begin(version), std::end(version), '\0');
  if (h.nvmlSystemGetNVMLVersion(version, nv::kVersionBufferSize) == nv::kSuccess)
    identity.nvml_version = format::sanitize_utf8(nv::text_from_buffer(version, sizeof version));
  int cuda = 0;
  if (h.nvmlSystemGetCudaDriverVersion_v2(&cuda) == nv::kSuccess) identity.cuda_driver_version = cuda;
  status.identity = std::move(identity);

  // Topology.
  GpuTopo topo;
  unsigned int value = 0;
  if (h.nvmlDeviceGetCurrPcieLinkGeneration(d.device, &value) == nv::kSuccess) topo.pci_link_gen = value;
  if (h.nvmlDeviceGetCurrPcieLinkWidth(d.device, &value) == nv::kSuccess) topo.pci_link_width = value;
  status.topo = topo;

  nvmlUtilization_t util{};
  if (h.nvmlDeviceGetUtilizationRates(d.device, &util) == nv::kSuccess) {
    double percent = util.gpu;
    r.gpu_utilization_percent.with(labels).set(percent);
    status.util_percent = percent;
    if (k8s_mode_) r.gpu_utilization_percent_compat.with(compat).set(percent);
  }

  nvmlMemory_t memory{};
  if (h.nvmlDeviceGetMemoryInfo(d.device, &memory) == nv::kSuccess) {
    double total = static_cast<double>(memory.total);
    double used = static_cast<double>(memory.used);
    r.gpu_memory_total_bytes.with(labels).set(total);
    r.gpu_memory_used_bytes.with(labels).set(used);
    status.memory_total_bytes = total;
    status.memory_used_bytes = used;
    if (k8s_mode_) r.gpu_memory_used_bytes_compat.with(compat).set(used);
  }

  if (h.nvmlDeviceGetTemperature(d.device, nv::kTemperatureGpu, &value) == nv::kSuccess) {
    double celsius = value;
    r.gpu_temperature_celsius.with(labels).set(celsius);
    status.temperature_celsius = celsius;
    if (k8s_mode_) r.gpu_temperature_celsius_compat.with(compat).set(celsius);
  }

  if (h.nvmlDeviceGetPowerUsage(d.device, &value) == nv::kSuccess) {
    double watts = value / 1000.0;
    r.gpu_power_watts.with(labels).set(watts);
    status.power_watts = watts;
    if (k8s_mode_) r.gpu_power_watts_compat.with(compat).set(watts);
    // Each interval is charged at the power measured at its start.
    auto previous = power_samples_.find(d.position);
    if (previous != power_samples_.end()) {
      double elapsed = elapsed_seconds(d.now, previous->second.second);
      if (elapsed > 0)
        r.gpu_energy_joules_total.with(labels).inc_by(saturating_u64(std::floor(elapsed * previous->second.first)));
    }
    power_samples_[d.position] = {watts, d.now};
  }

  if (h.nvmlDeviceGetPowerManagementLimit(d.device, &value) == nv::kSuccess)
    r.gpu_power_limit_watts.with(labels).set(value / 1000.0);

  if (h.nvmlDeviceGetFanSpeed_v2(d.device, 0u, &value) == nv::kSuccess) {
    r.gpu_fan_speed_percent.with(labels).set(value);
    status.fan_percent = value;
  }

  if (h.nvmlDeviceGetClockInfo(d.device, nv::kClockSm, &value) == nv::kSuccess) {
    r.gpu_clock_sm_mhz.with(labels).set(value);
    status.clock_sm_mhz = value;
  }
  if (h.nvmlDeviceGetClockInfo(d.device, nv::kClockMem, &value) == nv::kSuccess) {
    r.gpu_clock_mem_mhz.with(labels).set(value);
    status.clock_mem_mhz = value;
  }
  if (h.nvmlDeviceGetClockInfo(d.device, nv::kClockGraphics, &value) == nv::kSuccess)
    r.gpu_clock_graphics_mhz.with(labels).set(value);

  GpuHealth health;
  nvmlPstates_t pstate = 0;
  if (h.nvmlDeviceGetPerformanceState(d.device, &pstate) == nv::kSuccess) {
    std::optional<uint32_t> number;
    if (pstate >= 0 && pstate <= 15) number = static_cast<uint32_t>(pstate);
    else if (pstate == nv::kPstateUnknown) number = 16;
    if (number.has_value()) {
      r.gpu_pstate.with(labels).set(*number);
      health.pstate = number;
    }
  }

  nvmlBAR1Memory_t bar1{};
  if (h.nvmlDeviceGetBAR1MemoryInfo(d.device, &bar1) == nv::kSuccess) {
    r.gpu_bar1_total_bytes.with(labels).set(static_cast<double>(bar1.bar1Total));
    r.gpu_bar1_used_bytes.with(labels).set(static_cast<double>(bar1.bar1Used));
    health.bar1_total_bytes = bar1.bar1Total;
    health.bar1_used_bytes = bar1.bar1Used;
  }

  unsigned int period = 0;
  if (h.nvmlDeviceGetEncoderUtilization(d.device, &value, &period) == nv::kSuccess) {
    r.gpu_encoder_utilization_percent.with(labels).set(value);
    health.encoder_util_percent = value;
  }
  if (h.nvmlDeviceGetDecoderUtilization(d.device, &value, &period) == nv::kSuccess) {
    r.gpu_decoder_utilization_percent.with(labels).set(value);
    health.decoder_util_percent = value;
  }
  status.health = std::move(health);

  read_ecc(r, d, status);
  read_throttle(r, d, status);

  r.gpu_energy_joules_total.with(labels);
  r.gpu_pcie_correctable_errors_total.with(labels);
  r.gpu_pcie_atomic_requests_total.with(labels);
  r.gpu_copy_utilization_percent.with(labels).set(0);

  read_pcie(r, d);
  read_nvlink(r, d, status);
  read_link_gauges(r, d);

  if (!enable_gpu_mig_) {
    r.gpu_mig_supported.with(labels).set(0);
    r.gpu_mig_enabled.with(labels).set(0);
  } else {
    read_mig(r, d, status);
  }
}

void GpuCollector::read_ecc(MetricsRegistry& r, DeviceContext& d, GpuStatus& status) {
  const nv::Handle& h = *nvml_;
  bool raised = false;
  for (const EccKind& kind : kEccKinds) {
    unsigned long long corrected = 0, uncorrected = 0;
    auto series = r.gpu_ecc_errors_total.with({d.uuid, d.index, kind.label});
    if (h.nvmlDeviceGetTotalEccErrors(d.device, nv::kMemoryErrorCorrected, kind.counter, &corrected) != nv::kSuccess ||
        h.nvmlDeviceGetTotalEccErrors(d.device, nv::kMemoryErrorUncorrected, kind.counter, &uncorrected) !=
            nv::kSuccess)
      continue;
    uint64_t total = saturating_add(corrected, uncorrected);
    std::string key = d.index + ":" + kind.label;
    auto [it, inserted] = ecc_totals_.try_emplace(std::move(key), 0);
    uint64_t previous = it->second;
    if (total >= previous) {
      series.inc_by(total - previous);
      if (total != previous) raised = true;
    }
    it->second = total;
    (void)inserted;
  }
  r.gpu_degradation_ecc.with({d.uuid, d.index}).set(raised ? 1 : 0);

  nvmlEnableState_t current = 0, pending = 0;
  if (h.nvmlDeviceGetEccMode(d.device, &current, &pending) == nv::kSuccess) {
    bool enabled = current == nv::kFeatureEnabled;
    r.gpu_ecc_mode.with({d.uuid, d.index}).set(enabled ? 1 : 0);
    status.health->ecc_mode = enabled ? "enabled" : "disabled";
  }
}

void GpuCollector::read_throttle(MetricsRegistry& r, DeviceContext& d, GpuStatus& status) {
  const nv::Handle& h = *nvml_;
  unsigned long long mask = 0;
  bool thermal = false, power = false, other = false;
  if (h.nvmlDeviceGetCurrentClocksThrottleReasons(d.device, &mask) == nv::kSuccess) {
    mask &= kThrottleBitsUsed;
    thermal = (mask & kThermalMask) != 0;
    power = (mask & kPowerMask) != 0;
    other = !thermal && !power;
    if (thermal) status.health->throttle_reasons.emplace_back("thermal");
    if (power) status.health->throttle_reasons.emplace_back("power");
  }
  r.gpu_throttle_reason.with({d.uuid, d.index, "thermal"}).set(thermal ? 1 : 0);
  r.gpu_throttle_reason.with({d.uuid, d.index, "power"}).set(power ? 1 : 0);
  r.gpu_throttle_reason.with({d.uuid, d.index, "other"}).set(other ? 1 : 0);
  r.gpu_degradation_throttle.with({d.uuid, d.index}).set(thermal || power ? 1 : 0);
  status.thermal_throttle = thermal;
  status.power_throttle = power;
}

void GpuCollector::read_pcie(MetricsRegistry& r, DeviceContext& d) {
  const nv::Handle& h = *nvml_;
  const std::array<std::string_view, 2> labels{d.uuid, d.index};
  auto tx_series = r.gpu_pcie_tx_bytes_total.with(labels);
  auto rx_series = r.gpu_pcie_rx_bytes_total.with(labels);
  auto previous = pcie_samples_.find(d.position);
  if (previous != pcie_samples_.end()) {
    double elapsed = elapsed_seconds(d.now, previous->second);
    if (elapsed > 0) {
      unsigned int tx = 0, rx = 0;
      bool tx_ok = h.nvmlDeviceGetPcieThroughput(d.device, nv::kPcieUtilTxBytes, &tx) == nv::kSuccess;
      if (tx_ok) tx_series.inc_by(saturating_u64(static_cast<double>(tx) * 1024.0 * elapsed));
      bool rx_ok = h.nvmlDeviceGetPcieThroughput(d.device, nv::kPcieUtilRxBytes, &rx) == nv::kSuccess;
      if (rx_ok) rx_series.inc_by(saturating_u64(static_cast<double>(rx) * 1024.0 * elapsed));
      if (tx_ok && rx_ok) {
        unsigned int max_gen = 0, max_width = 0, speed = 0;
        bool gen_ok = h.nvmlDeviceGetMaxPcieLinkGeneration(d.device, &max_gen) == nv::kSuccess;
        bool width_ok = h.nvmlDeviceGetMaxPcieLinkWidth(d.device, &max_width) == nv::kSuccess;
        bool speed_ok = h.nvmlDeviceGetPcieSpeed(d.device, &speed) == nv::kSuccess;
        if (gen_ok && width_ok && speed_ok) {
          double capacity = static_cast<double>(std::max(max_width, 1u)) * speed * 1e6 * 0.125;
          if (capacity > 0) {
            double share = (static_cast<double>(tx) + static_cast<double>(rx)) * 1024.0 / capacity;
            r.pcie_bandwidth_percent.with(labels).set(std::min(share, 1.0) * 100.0);
          }
        }
      }
    }
  }
  pcie_samples_[d.position] = d.now;
}

void GpuCollector::read_nvlink(MetricsRegistry& r, DeviceContext& d, GpuStatus& status) {
  const nv::Handle& h = *nvml_;
  std::vector<FabricLink> links;
  for (unsigned int link = 0; link < kNvLinkCount; ++link) {
    nvmlEnableState_t active = 0;
    if (h.nvmlDeviceGetNvLinkState(d.device, link, &active) != nv::kSuccess || active != nv::kFeatureEnabled) continue;
    std::string link_text = std::to_string(link);
    const std::array<std::string_view, 3> labels{d.uuid, d.index, link_text};
    nvmlNvLinkUtilizationControl_t control{nv::kNvLinkCounterUnitBytes, nv::kNvLinkPacketFilterAll};
    (void)h.nvmlDeviceSetNvLinkUtilizationControl(d.device, link, kNvLinkUtilCounter, &control, 0u);

    unsigned long long rx = 0, tx = 0;
    if (h.nvmlDeviceGetNvLinkUtilizationCounter(d.device, link, kNvLinkUtilCounter, &rx, &tx) == nv::kSuccess) {
      auto key = std::make_tuple(d.position, link, kNvLinkUtilCounter);
      auto previous = nvlink_counts_.find(key);
      if (previous != nvlink_counts_.end()) {
        auto [prev_rx, prev_tx] = previous->second;
        uint64_t rx_growth = rx >= prev_rx ? rx - prev_rx : 0;
        uint64_t tx_growth = tx >= prev_tx ? tx - prev_tx : 0;
        if (rx >= prev_rx) r.gpu_nvlink_rx_bytes_total.with(labels).inc_by(rx_growth);
        if (tx >= prev_tx) r.gpu_nvlink_tx_bytes_total.with(labels).inc_by(tx_growth);
        FabricLink entry;
        entry.link = link;
        entry.link_type = FabricLinkType::NvLink;
        entry.rx_bytes = rx_growth;
        entry.tx_bytes = tx_growth;
        links.push_back(std::move(entry));
        previous->second = {rx, tx};
      } else {
        nvlink_counts_.emplace(key, std::make_pair(uint64_t{rx}, uint64_t{tx}));
      }
    }

    for (const NvLinkErrorCounter& counter : kNvLinkErrorCounters) {
      unsigned long long v = 0;
      if (h.nvmlDeviceGetNvLinkErrorCounter(d.device, link, counter.counter, &v) != nv::kSuccess) continue;
      auto [it, inserted] = nvlink_error_counts_.try_emplace(std::make_tuple(d.position, link, std::string(counter.name)), 0);
      (void)inserted;
      if (v >= it->second) r.gpu_nvlink_errors_total.with(labels).inc_by(v - it->second);
      it->second = v;
      // The entry's errors are the largest raw counter of the link, not a sum.
      for (FabricLink& entry : links) {
        if (entry.link != link) continue;
        entry.errors = entry.errors.has_value() ? std::max<uint64_t>(*entry.errors, v) : uint64_t{v};
      }
    }
  }
  if (!links.empty()) status.fabric_links = std::move(links);
}

void GpuCollector::read_link_gauges(MetricsRegistry& r, DeviceContext& d) {
  const nv::Handle& h = *nvml_;
  const std::array<std::string_view, 2> labels{d.uuid, d.index};
  r.gpu_pcie_uncorrectable_errors_total.with(labels);
  unsigned int value = 0;
  r.pcie_link_width.with(labels).set(h.nvmlDeviceGetCurrPcieLinkWidth(d.device, &value) == nv::kSuccess ? value : 0);
  r.pcie_link_gen.with(labels).set(h.nvmlDeviceGetCurrPcieLinkGeneration(d.device, &value) == nv::kSuccess ? value : 0);
  auto replay = r.gpu_pcie_replay_errors_total.with(labels);
  if (h.nvmlDeviceGetPcieReplayCounter(d.device, &value) == nv::kSuccess) {
    auto [it, inserted] = replay_counts_.try_emplace(d.position, 0);
    (void)inserted;
    if (value >= it->second) replay.inc_by(value - it->second);
    it->second = value;
  }
}

void GpuCollector::read_mig(MetricsRegistry& r, DeviceContext& d, GpuStatus& status) {
  MigTree tree;
  {
    // Opened for this probe only; a missing library or function means no MIG view at all.
    auto opened = nv::MigLibrary::open(paths_.mig);
    if (!opened.ok()) return;
    const nv::MigLibrary& m = *opened;
    unsigned int current = 0, pending = 0;
    nvmlReturn_t mode_rc = m.nvmlDeviceGetMigMode(d.device, &current, &pending);
    tree.supported = mode_rc == nv::kSuccess;
    if (tree.supported && current == nv::kMigEnabled) {
      tree.enabled = true;
      unsigned int max_count = 0;
      (void)m.nvmlDeviceGetMaxMigDeviceCount(d.device, &max_count);
      std::map<unsigned int, nvmlGpuInstance_t> gi_handles;
      std::map<unsigned int, GpuInstanceNode> gi_nodes;
      std::set<std::pair<unsigned int, unsigned int>> ci_seen;
      for (unsigned int i = 0; i < max_count; ++i) {
        nvmlDevice_t mig = nullptr;
        if (m.nvmlDeviceGetMigDeviceHandleByIndex(d.device, i, &mig) != nv::kSuccess) continue;
        nvmlDevice_t parent = nullptr;
        (void)m.nvmlDeviceGetDeviceHandleFromMigDeviceHandle(mig, &parent);
        char buffer[nv::kUuidBufferSize] = {};
        (void)m.nvmlDeviceGetUUID(mig, buffer, nv::kUuidBufferSize);
        std::string uuid = read_uuid_text(buffer, sizeof buffer);
        unsigned int gi = 0, ci = 0;
        (void)m.nvmlDeviceGetGpuInstanceId(mig, &gi);
        (void)m.nvmlDeviceGetComputeInstanceId(mig, &ci);
        if (gi != 0 && gi_nodes.find(gi) == gi_nodes.end()) {
          nvmlGpuInstance_t instance = nullptr;
          if (m.nvmlDeviceGetGpuInstanceById(d.device, gi, &instance) == nv::kSuccess) {
            gi_handles[gi] = instance;
            nvmlGpuInstanceInfo_t info{};
            (void)m.nvmlGpuInstanceGetInfo(instance, &info);
            GpuInstanceNode node;
            node.id = gi;
            node.profile_id = info.profileId;
            node.placement = placement_text(info.placement.start, info.placement.size);
            gi_nodes.emplace(gi, std::move(node));
          }
        }
        auto handle = gi_handles.find(gi);
        if (ci != 0 && handle != gi_handles.end() && ci_seen.find({gi, ci}) == ci_seen.end()) {
          nvmlComputeInstance_t compute = nullptr;
          if (m.nvmlGpuInstanceGetComputeInstanceById(handle->second, ci, &compute) == nv::kSuccess) {
            nvmlComputeInstanceInfo_t info{};
            (void)m.nvmlComputeInstanceGetInfo_v2(compute, &info);
            ComputeInstanceNode node;
            node.gpu_instance_id = gi;
            node.id = ci;
            node.profile_id = info.profileId;
            node.placement = placement_text(info.placement.start, info.placement.size);
            tree.compute_instances.push_back(std::move(node));
            ci_seen.insert({gi, ci});
          }
        }
        MigDeviceStatus device;
        device.id = uuid.empty() ? "mig" + std::to_string(i) : uuid;
        if (!uuid.empty()) device.uuid = uuid;
        nvmlMemory_t memory{};
        if (m.nvmlDeviceGetMemoryInfo(mig, &memory) == nv::kSuccess) {
          device.memory_total_bytes = memory.total;
          device.memory_used_bytes = memory.used;
        }
        nvmlUtilization_t util{};
        if (m.nvmlDeviceGetUtilizationRates(mig, &util) == nv::kSuccess) device.util_percent = util.gpu;
        nvmlBAR1Memory_t bar1{};
        if (m.nvmlDeviceGetBAR1MemoryInfo(mig, &bar1) == nv::kSuccess) {
          device.bar1_total_bytes = bar1.bar1Total;
          device.bar1_used_bytes = bar1.bar1Used;
        }
        unsigned long long ecc = 0;
        if (m.nvmlDeviceGetTotalEccErrors(mig, nv::kMemoryErrorCorrected, nv::kVolatileEcc, &ecc) == nv::kSuccess)
          device.ecc_corrected = ecc;
        if (m.nvmlDeviceGetTotalEccErrors(mig, nv::kMemoryErrorUncorrected, nv::kVolatileEcc, &ecc) == nv::kSuccess)
          device.ecc_uncorrected = ecc;
        auto node = gi_nodes.find(gi);
        if (node != gi_nodes.end()) {
          device.profile = std::to_string(node->second.profile_id.value_or(0));
          device.placement = node->second.placement;
        } else {
          device.placement = "gi" + std::to_string(gi);
        }
        tree.devices.push_back(std::move(device));
      }
      for (auto& [id, node] : gi_nodes) tree.gpu_instances.push_back(std::move(node));
    }
  }  // the library is closed here

  r.gpu_mig_enabled.with({d.uuid, d.index}).set(tree.enabled ? 1 : 0);
  for (const GpuInstanceNode& gi : tree.gpu_instances) {
    std::string id = std::to_string(gi.id);
    std::string profile = gi.profile_id ? std::to_string(*gi.profile_id) : std::string();
    r.mig_gpu_instance_info.with({d.uuid, d.index, id, profile, gi.placement.value_or("")}).set(1);
  }
  for (const ComputeInstanceNode& ci : tree.compute_instances) {
    std::string gi = std::to_string(ci.gpu_instance_id);
    std::string id = std::to_string(ci.id);
    std::string profile = ci.profile_id ? std::to_string(*ci.profile_id) : std::string();
    r.mig_compute_instance_info.with({d.uuid, d.index, gi, id, profile, "", ci.placement.value_or("")}).set(1);
  }
  for (const MigDeviceStatus& device : tree.devices) {
    std::optional<std::string> k8s_label;
    if (k8s_mode_) {
      std::string profile = device.profile.value_or("generic");
      std::replace(profile.begin(), profile.end(), '.', '-');
      k8s_label = resource_prefix_ + "/mig-" + profile;
    }
    auto set_gauge = [&](auto& family, double v) {
      family.with({d.uuid, d.index, device.id}).set(v);
      if (k8s_label) family.with({d.uuid, d.index, *k8s_label}).set(v);
    };
    // The device's total grows by what NVML's counter grew since the previous reading; a total
    // that goes down adds nothing and becomes the new reference.
    auto add_growth = [&](auto& family, const char* counter, uint64_t total) {
      std::string key = d.index + ":" + device.id + ":" + counter;
      auto [it, inserted] = mig_ecc_totals_.try_emplace(std::move(key), 0);
      (void)inserted;
      uint64_t growth = total >= it->second ? total - it->second : 0;
      it->second = total;
      family.with({d.uuid, d.index, device.id}).inc_by(growth);
      if (k8s_label) family.with({d.uuid, d.index, *k8s_label}).inc_by(growth);
    };
    if (device.util_percent) set_gauge(r.mig_utilization_percent, *device.util_percent);
    if (device.memory_total_bytes) set_gauge(r.mig_memory_total_bytes, static_cast<double>(*device.memory_total_bytes));
    if (device.memory_used_bytes) set_gauge(r.mig_memory_used_bytes, static_cast<double>(*device.memory_used_bytes));
    if (device.ecc_corrected) add_growth(r.mig_ecc_corrected_total, "corrected", *device.ecc_corrected);
    if (device.ecc_uncorrected) add_growth(r.mig_ecc_uncorrected_total, "uncorrected", *device.ecc_uncorrected);
    if (device.bar1_total_bytes && device.bar1_used_bytes) {
      set_gauge(r.mig_bar1_total_bytes, static_cast<double>(*device.bar1_total_bytes));
      set_gauge(r.mig_bar1_used_bytes, static_cast<double>(*device.bar1_used_bytes));
    }
    r.mig_info.with({d.uuid, d.index, device.id, device.profile.value_or(""), device.placement.value_or("")}).set(1);
  }
  r.gpu_mig_supported.with({d.uuid, d.index}).set(tree.supported ? 1 : 0);
  status.mig_tree = std::move(tree);
}

void GpuCollector::drain_events(MetricsRegistry& r) {
  if (!events_) return;
  event_worker::EventRecord record;
  while (events_->try_receive(record) == event_worker::EventReceiver::Status::Record) {
    const std::array<std::string_view, 2> labels{record.uuid, record.gpu_index};
    r.gpu_events_total.with({record.uuid, record.gpu_index, record.kind}).inc();
    r.gpu_last_event_unix_ms.with(labels).set(static_cast<double>(record.unix_ms));
    if (record.kind == "ecc_single") {
      r.gpu_ecc_corrected_total.with({record.uuid, record.gpu_index, "ecc_single"}).inc();
    } else if (record.kind == "ecc_double") {
      r.gpu_ecc_uncorrected_total.with({record.uuid, record.gpu_index, "ecc_double"}).inc();
    } else if (record.kind == "xid") {
      r.gpu_xid_errors_total.with(labels).inc();
      r.gpu_last_xid_code.with(labels).set(record.xid.value_or(-1));
    }
  }
}

}  // namespace agent_core::collectors
