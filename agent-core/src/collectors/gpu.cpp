#include "collectors/gpu.hpp"

#include <algorithm>

#include "base/saturating.hpp"
#include "collectors/event_worker.hpp"
#include "collectors/gpu_mig.hpp"
#include "config/config.hpp"
#include "metrics/registry.hpp"
#include "runtime/blocking.hpp"
#include "text/format.hpp"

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

Error nvml_error(nvmlReturn_t rc) {
  return Error(nv::error_description(rc));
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

  std::array<std::string_view, 2> labels() const { return {uuid, index}; }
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
      std::string uuid =
          h_->nvmlDeviceGetUUID(data.device, buffer, nv::kUuidBufferSize) == nv::kSuccess
              ? read_uuid_text(buffer, sizeof buffer)
              : std::string("unknown");
      auto found = uuid_index.find(uuid);
      std::string_view index =
          found != uuid_index.end() ? std::string_view(found->second) : "unknown";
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

GpuCollector::GpuCollector(const GpuOptions& options, StatusState status, CollectorEnv env,
                           nv::LibraryPaths paths)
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

GpuCollector::Created GpuCollector::create(const AgentConfig& config, StatusState status,
                                           CollectorEnv env, nv::LibraryPaths paths) {
  return create(GpuOptions::from_config(config), std::move(status), std::move(env),
                std::move(paths));
}

GpuCollector::Created GpuCollector::create(const GpuOptions& options, StatusState status,
                                           CollectorEnv env, nv::LibraryPaths paths) {
  std::unique_ptr<GpuCollector> c(
      new GpuCollector(options, std::move(status), std::move(env), std::move(paths)));
  // A variable that is unset or not valid text counts as unset.
  auto variable = [&](const char* name) -> std::optional<std::string> {
    if (!c->env_.env) return std::nullopt;
    auto value = c->env_.env(name);
    if (value.has_value() && !format::is_valid_utf8(*value)) return std::nullopt;
    return value;
  };
  auto visible_env = variable("NVIDIA_VISIBLE_DEVICES");
  auto mig_env = variable("NVIDIA_MIG_CONFIG_DEVICES");
  c->visible_filter_ = build_filter(
      options.gpu_visible_devices.has_value() ? options.gpu_visible_devices : visible_env);
  c->mig_filter_ =
      build_filter(options.mig_config_devices.has_value() ? options.mig_config_devices : mig_env);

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
    event_worker::spawn_event_worker(std::move(channel->sender), c->visible_filter_,
                                     std::move(worker));
    c->events_ = std::move(channel->receiver);
  }
  return Created{std::move(c), std::nullopt};
}

boost::asio::awaitable<Result<void>> GpuCollector::collect(MetricsRegistry& registry) {
  if (nvml_ == nullptr) co_return Ok();
  // One hop for the whole body, so a slow library call never holds a run-time thread.
  auto job = [this, &registry] { return collect_now(registry); };
  co_return co_await runtime::run_blocking(env_.blocking, job);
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
    if (nvmlReturn_t rc = h.nvmlDeviceGetHandleByIndex_v2(i, &d.device); rc != nv::kSuccess)
      return nvml_error(rc);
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
  const auto labels = d.labels();

  status.uuid = d.uuid;
  status.gpu = d.index;
  status.vendor = GpuVendor::Nvidia;
  status.capabilities = GpuCapabilities{enable_gpu_mig_, false, false};

  r.pcie_bandwidth_percent.with(labels).set(0);

  status.identity = read_identity(d);
  status.topo = read_topology(d);
  read_usage(r, d, status);
  read_fan_and_clocks(r, d, status);
  status.health = read_health(r, d);
  read_ecc(r, d, status);
  read_throttle(r, d, status);

  // Present from the first collection, before anything is added to them.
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

GpuIdentity GpuCollector::read_identity(const DeviceContext& d) const {
  const nv::Handle& h = *nvml_;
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
  if (h.nvmlSystemGetCudaDriverVersion_v2(&cuda) == nv::kSuccess)
    identity.cuda_driver_version = cuda;
  return identity;
}

GpuTopo GpuCollector::read_topology(const DeviceContext& d) const {
  const nv::Handle& h = *nvml_;
  GpuTopo topo;
  unsigned int value = 0;
  if (h.nvmlDeviceGetCurrPcieLinkGeneration(d.device, &value) == nv::kSuccess)
    topo.pci_link_gen = value;
  if (h.nvmlDeviceGetCurrPcieLinkWidth(d.device, &value) == nv::kSuccess)
    topo.pci_link_width = value;
  return topo;
}

void GpuCollector::read_usage(MetricsRegistry& r, DeviceContext& d, GpuStatus& status) {
  const nv::Handle& h = *nvml_;
  const auto labels = d.labels();
  // The readings with a single-label copy in Kubernetes mode.
  auto set_with_compat = [&](const auto& family, const auto& compat, double v) {
    family.with(labels).set(v);
    if (k8s_mode_) compat.with({d.resource_label}).set(v);
  };

  nvmlUtilization_t util{};
  if (h.nvmlDeviceGetUtilizationRates(d.device, &util) == nv::kSuccess) {
    double percent = util.gpu;
    set_with_compat(r.gpu_utilization_percent, r.gpu_utilization_percent_compat, percent);
    status.util_percent = percent;
  }

  nvmlMemory_t memory{};
  if (h.nvmlDeviceGetMemoryInfo(d.device, &memory) == nv::kSuccess) {
    double total = static_cast<double>(memory.total);
    double used = static_cast<double>(memory.used);
    r.gpu_memory_total_bytes.with(labels).set(total);
    set_with_compat(r.gpu_memory_used_bytes, r.gpu_memory_used_bytes_compat, used);
    status.memory_total_bytes = total;
    status.memory_used_bytes = used;
  }

  unsigned int value = 0;
  if (h.nvmlDeviceGetTemperature(d.device, nv::kTemperatureGpu, &value) == nv::kSuccess) {
    double celsius = value;
    set_with_compat(r.gpu_temperature_celsius, r.gpu_temperature_celsius_compat, celsius);
    status.temperature_celsius = celsius;
  }

  if (h.nvmlDeviceGetPowerUsage(d.device, &value) == nv::kSuccess) {
    double watts = value / 1000.0;
    set_with_compat(r.gpu_power_watts, r.gpu_power_watts_compat, watts);
    status.power_watts = watts;
    // Each interval is charged at the power measured at its start.
    auto [sample, first] = power_samples_.try_emplace(d.position);
    if (!first) {
      double elapsed = elapsed_seconds(d.now, sample->second.at_ns);
      if (elapsed > 0)
        r.gpu_energy_joules_total.with(labels).inc_by(
            sample->second.energy.add_joules(elapsed * sample->second.watts));
    }
    sample->second.watts = watts;
    sample->second.at_ns = d.now;
  }

  if (h.nvmlDeviceGetPowerManagementLimit(d.device, &value) == nv::kSuccess)
    r.gpu_power_limit_watts.with(labels).set(value / 1000.0);
}

void GpuCollector::read_fan_and_clocks(MetricsRegistry& r, DeviceContext& d, GpuStatus& status) {
  const nv::Handle& h = *nvml_;
  const auto labels = d.labels();
  unsigned int value = 0;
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
}

GpuHealth GpuCollector::read_health(MetricsRegistry& r, DeviceContext& d) {
  const nv::Handle& h = *nvml_;
  const auto labels = d.labels();
  GpuHealth health;
  nvmlPstates_t pstate = 0;
  if (h.nvmlDeviceGetPerformanceState(d.device, &pstate) == nv::kSuccess) {
    std::optional<uint32_t> number;
    if (pstate >= 0 && pstate <= 15)
      number = static_cast<uint32_t>(pstate);
    else if (pstate == nv::kPstateUnknown)
      number = 16;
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

  unsigned int value = 0, period = 0;
  if (h.nvmlDeviceGetEncoderUtilization(d.device, &value, &period) == nv::kSuccess) {
    r.gpu_encoder_utilization_percent.with(labels).set(value);
    health.encoder_util_percent = value;
  }
  if (h.nvmlDeviceGetDecoderUtilization(d.device, &value, &period) == nv::kSuccess) {
    r.gpu_decoder_utilization_percent.with(labels).set(value);
    health.decoder_util_percent = value;
  }
  return health;
}

void GpuCollector::read_ecc(MetricsRegistry& r, DeviceContext& d, GpuStatus& status) {
  const nv::Handle& h = *nvml_;
  bool raised = false;
  for (const EccKind& kind : kEccKinds) {
    unsigned long long corrected = 0, uncorrected = 0;
    auto series = r.gpu_ecc_errors_total.with({d.uuid, d.index, kind.label});
    if (h.nvmlDeviceGetTotalEccErrors(d.device, nv::kMemoryErrorCorrected, kind.counter,
                                      &corrected) != nv::kSuccess ||
        h.nvmlDeviceGetTotalEccErrors(d.device, nv::kMemoryErrorUncorrected, kind.counter,
                                      &uncorrected) != nv::kSuccess)
      continue;
    uint64_t total = saturating_add(corrected, uncorrected);
    Growth growth = ecc_totals_.update(d.index + ":" + kind.label, total);
    series.inc_by(growth.amount);
    if (growth.amount > 0) raised = true;
  }
  r.gpu_degradation_ecc.with(d.labels()).set(raised ? 1 : 0);

  nvmlEnableState_t current = 0, pending = 0;
  if (h.nvmlDeviceGetEccMode(d.device, &current, &pending) == nv::kSuccess) {
    bool enabled = current == nv::kFeatureEnabled;
    r.gpu_ecc_mode.with(d.labels()).set(enabled ? 1 : 0);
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
  r.gpu_degradation_throttle.with(d.labels()).set(thermal || power ? 1 : 0);
  status.thermal_throttle = thermal;
  status.power_throttle = power;
}

void GpuCollector::read_pcie(MetricsRegistry& r, DeviceContext& d) {
  const nv::Handle& h = *nvml_;
  const auto labels = d.labels();
  auto tx_series = r.gpu_pcie_tx_bytes_total.with(labels);
  auto rx_series = r.gpu_pcie_rx_bytes_total.with(labels);
  auto previous = pcie_samples_.find(d.position);
  if (previous != pcie_samples_.end()) {
    double elapsed = elapsed_seconds(d.now, previous->second);
    if (elapsed > 0) {
      unsigned int tx = 0, rx = 0;
      bool tx_ok =
          h.nvmlDeviceGetPcieThroughput(d.device, nv::kPcieUtilTxBytes, &tx) == nv::kSuccess;
      if (tx_ok) tx_series.inc_by(saturating_u64(static_cast<double>(tx) * 1024.0 * elapsed));
      bool rx_ok =
          h.nvmlDeviceGetPcieThroughput(d.device, nv::kPcieUtilRxBytes, &rx) == nv::kSuccess;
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
    if (h.nvmlDeviceGetNvLinkState(d.device, link, &active) != nv::kSuccess ||
        active != nv::kFeatureEnabled)
      continue;
    std::string link_text = std::to_string(link);
    const std::array<std::string_view, 3> labels{d.uuid, d.index, link_text};
    nvmlNvLinkUtilizationControl_t control{nv::kNvLinkCounterUnitBytes, nv::kNvLinkPacketFilterAll};
    (void)h.nvmlDeviceSetNvLinkUtilizationControl(d.device, link, kNvLinkUtilCounter, &control, 0u);

    unsigned long long rx = 0, tx = 0;
    if (h.nvmlDeviceGetNvLinkUtilizationCounter(d.device, link, kNvLinkUtilCounter, &rx, &tx) ==
        nv::kSuccess) {
      const auto key = std::make_pair(d.position, link);
      Growth rx_growth = nvlink_rx_totals_.update(key, rx);
      Growth tx_growth = nvlink_tx_totals_.update(key, tx);
      // The first reading only sets the reference: the link has no entry before it has a growth.
      if (!rx_growth.first) {
        if (!rx_growth.fell) r.gpu_nvlink_rx_bytes_total.with(labels).inc_by(rx_growth.amount);
        if (!tx_growth.fell) r.gpu_nvlink_tx_bytes_total.with(labels).inc_by(tx_growth.amount);
        FabricLink entry;
        entry.link = link;
        entry.link_type = FabricLinkType::NvLink;
        entry.rx_bytes = rx_growth.amount;
        entry.tx_bytes = tx_growth.amount;
        links.push_back(std::move(entry));
      }
    }

    for (const NvLinkErrorCounter& counter : kNvLinkErrorCounters) {
      unsigned long long v = 0;
      if (h.nvmlDeviceGetNvLinkErrorCounter(d.device, link, counter.counter, &v) != nv::kSuccess)
        continue;
      Growth growth =
          nvlink_error_totals_.update(std::make_tuple(d.position, link, counter.counter), v);
      if (!growth.fell) r.gpu_nvlink_errors_total.with(labels).inc_by(growth.amount);
      // The entry's errors are the largest raw counter of the link, not a sum.
      for (FabricLink& entry : links) {
        if (entry.link != link) continue;
        entry.errors =
            entry.errors.has_value() ? std::max<uint64_t>(*entry.errors, v) : uint64_t{v};
      }
    }
  }
  if (!links.empty()) status.fabric_links = std::move(links);
}

void GpuCollector::read_link_gauges(MetricsRegistry& r, DeviceContext& d) {
  const nv::Handle& h = *nvml_;
  const auto labels = d.labels();
  r.gpu_pcie_uncorrectable_errors_total.with(labels);
  unsigned int value = 0;
  r.pcie_link_width.with(labels).set(
      h.nvmlDeviceGetCurrPcieLinkWidth(d.device, &value) == nv::kSuccess ? value : 0);
  r.pcie_link_gen.with(labels).set(
      h.nvmlDeviceGetCurrPcieLinkGeneration(d.device, &value) == nv::kSuccess ? value : 0);
  auto replay = r.gpu_pcie_replay_errors_total.with(labels);
  if (h.nvmlDeviceGetPcieReplayCounter(d.device, &value) == nv::kSuccess)
    replay.inc_by(replay_totals_.update(d.position, value).amount);
}

void GpuCollector::read_mig(MetricsRegistry& r, DeviceContext& d, GpuStatus& status) {
  std::optional<MigTree> tree = probe_mig(paths_.mig, d.device);
  if (!tree) return;
  MigParent parent{d.uuid, d.index, std::nullopt};
  if (k8s_mode_) parent.resource_prefix = resource_prefix_;
  export_mig(r, parent, *tree, mig_ecc_totals_);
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
