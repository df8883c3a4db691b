#pragma once
// The GPU collector: reads every admitted GPU through the run-time loaded management library,
// turns its cumulative counters and rates into monotonic counter families, and replaces the
// status record's GPU list at every collection.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "collectors/collector.hpp"
#include "collectors/energy_carry.hpp"
#include "collectors/gpu_filter.hpp"
#include "collectors/growth_tracker.hpp"
#include "nvml/library.hpp"
#include "status/state.hpp"

namespace agent_core {
struct AgentConfig;
class MetricsRegistry;
}  // namespace agent_core

namespace agent_core::event_worker {
class EventReceiver;
}

namespace agent_core::collectors {

// The configuration keys the collector reads.
struct GpuOptions {
  bool enable_gpu_mig = false;
  bool enable_gpu_events = false;
  bool enable_gpu_amd = false;  // no effect: there is no AMD path
  bool k8s_mode = false;
  std::optional<std::string> gpu_visible_devices;
  std::optional<std::string> mig_config_devices;

  static GpuOptions from_config(const AgentConfig& config);
};

class GpuCollector final : public Collector {
 public:
  struct Created {
    std::unique_ptr<GpuCollector> collector;
    // Present when the library could not be started: the collector is then inert.
    std::optional<std::string> warning;
  };

  // Never fails. `env.env` supplies NVIDIA_VISIBLE_DEVICES / NVIDIA_MIG_CONFIG_DEVICES,
  // `env.clock` the time stamps, `env.blocking` the pool the collection runs on.
  static Created create(const GpuOptions& options, StatusState status, CollectorEnv env,
                        nvml::LibraryPaths paths = {});
  static Created create(const AgentConfig& config, StatusState status, CollectorEnv env,
                        nvml::LibraryPaths paths = {});
  ~GpuCollector() override;

  std::string_view name() const override { return "gpu"; }
  // Runs the whole collection as one job on the blocking pool (inline when there is none).
  boost::asio::awaitable<Result<void>> collect(MetricsRegistry& registry) override;
  // The collection itself, synchronous.
  Result<void> collect_now(MetricsRegistry& registry);

  bool has_library() const { return nvml_ != nullptr; }
  const DeviceFilter& visible_filter() const { return visible_filter_; }
  const DeviceFilter& mig_filter() const { return mig_filter_; }
  const std::string& resource_prefix() const { return resource_prefix_; }

 private:
  GpuCollector(const GpuOptions& options, StatusState status, CollectorEnv env,
               nvml::LibraryPaths paths);

  struct DeviceContext;
  class CollectEventSet;
  void read_device(MetricsRegistry& r, DeviceContext& d, GpuStatus& status);
  GpuIdentity read_identity(const DeviceContext& d) const;
  GpuTopo read_topology(const DeviceContext& d) const;
  void read_usage(MetricsRegistry& r, DeviceContext& d, GpuStatus& status);
  void read_fan_and_clocks(MetricsRegistry& r, DeviceContext& d, GpuStatus& status);
  GpuHealth read_health(MetricsRegistry& r, DeviceContext& d);
  void read_ecc(MetricsRegistry& r, DeviceContext& d, GpuStatus& status);
  void read_throttle(MetricsRegistry& r, DeviceContext& d, GpuStatus& status);
  void read_pcie(MetricsRegistry& r, DeviceContext& d);
  void read_nvlink(MetricsRegistry& r, DeviceContext& d, GpuStatus& status);
  void read_link_gauges(MetricsRegistry& r, DeviceContext& d);
  void read_mig(MetricsRegistry& r, DeviceContext& d, GpuStatus& status);
  void drain_events(MetricsRegistry& r);
  bool admitted(std::string_view uuid, std::string_view index) const;

  std::unique_ptr<nvml::Handle> nvml_;
  StatusState status_;
  // Keyed "<gpu index>:<volatile|aggregate>".
  GrowthTracker<std::string> ecc_totals_;
  // By device position: the last power reading and when it was taken, and the energy below a
  // joule not yet counted.
  struct PowerSample {
    double watts = 0;
    uint64_t at_ns = 0;
    EnergyCarry energy;
  };
  std::map<uint32_t, PowerSample> power_samples_;
  std::map<uint32_t, uint64_t> pcie_samples_;
  GrowthTracker<uint32_t> replay_totals_;  // by device position
  // By device position and link.
  GrowthTracker<std::pair<uint32_t, uint32_t>> nvlink_rx_totals_;
  GrowthTracker<std::pair<uint32_t, uint32_t>> nvlink_tx_totals_;
  // By device position, link and error counter.
  GrowthTracker<std::tuple<uint32_t, uint32_t, nvmlNvLinkErrorCounter_t>> nvlink_error_totals_;
  // Keyed "<gpu index>:<mig id>:<counter>".
  GrowthTracker<std::string> mig_ecc_totals_;
  std::string resource_prefix_;
  DeviceFilter visible_filter_;
  DeviceFilter mig_filter_;
  std::unique_ptr<event_worker::EventReceiver> events_;
  bool enable_gpu_mig_ = false;
  bool enable_gpu_events_ = false;
  bool enable_gpu_amd_ = false;
  bool k8s_mode_ = false;
  CollectorEnv env_;
  nvml::LibraryPaths paths_;
};

}  // namespace agent_core::collectors
