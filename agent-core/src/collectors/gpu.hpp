#pragma once
// The GPU collector: reads every admitted GPU through the run-time loaded management library,
// turns its cumulative counters and rates into monotonic counter families, and replaces the
// status record's GPU list at every collection. A call into the library can block for ever (a
// GPU off the bus, a wedged driver): each is a bounded call on a worker of the collector's own,
// so one that does not return fails the collection by name, and while it is out every later
// collection is refused at once.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collectors/collector.hpp"
#include "collectors/gpu_filter.hpp"
#include "nvml/library.hpp"
#include "status/state.hpp"

namespace agent_core::metrics {
class MetricsRegistry;
}

namespace agent_core::runtime {
class BoundedCalls;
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
};

class GpuCollector final : public Collector {
 public:
  // How long one call into the library may keep its worker.
  static constexpr std::chrono::milliseconds kDeadline{1000};

  struct Created {
    std::unique_ptr<GpuCollector> collector;
    // Present when the library could not be started: the collector is then inert.
    std::optional<std::string> warning;
  };

  // Never fails. Waits for the library's start at most the deadline: a start that has not
  // returned by then goes on on its worker, the collections fail until it has, and the
  // collector then works, or, when the start failed, logs the warning and turns inert.
  // `env.env` supplies NVIDIA_VISIBLE_DEVICES / NVIDIA_MIG_CONFIG_DEVICES, `env.clock` the time
  // stamps.
  static Created create(const GpuOptions& options, status::StatusState status, CollectorEnv env,
                        nvml::LibraryPaths paths = {});
  // Releases the library (its shutdown) on a bounded call, waited for at most the deadline.
  ~GpuCollector() override;

  std::string_view name() const override { return "gpu"; }
  // The collection, on a worker of the collector's own.
  boost::asio::awaitable<Result<void>> collect(metrics::MetricsRegistry& registry) override;
  // The same, waited for on the calling thread.
  Result<void> collect_now(metrics::MetricsRegistry& registry);

  // The library has started (and was not released).
  bool has_library() const;
  const std::string& resource_prefix() const;
  // Workers that have not ended, one held in the library among them.
  std::size_t unfinished_calls() const;

  // What the collector shares with its jobs (in the source).
  struct Shared;

 private:
  GpuCollector(const GpuOptions& options, status::StatusState status, CollectorEnv env,
               nvml::LibraryPaths paths);

  struct Job;
  // What a collection settles before it needs a worker (the library not started, or inert);
  // otherwise `job` is made the job that reads it.
  std::optional<Result<void>> settled_without_library(metrics::MetricsRegistry& registry, Job& job);
  // The refusal of a job while an earlier call into the library has not returned.
  std::optional<Error> refused_at_once() const;

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<runtime::BoundedCalls> calls_;
  // The start's own error, when create stopped waiting for it: the first collection reports it.
  std::optional<Error> start_late_;
};

}  // namespace agent_core::collectors
