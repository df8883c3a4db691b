#pragma once
// The disk collector: space of every mounted local disk, and per block device the traffic,
// busy share and latency of the interval, with their degradation flags.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "collectors/collector.hpp"
#include "status/state.hpp"
#include "sys/diskstats.hpp"
#include "sys/mounts.hpp"

namespace agent_core::runtime {
class DetachedWorkers;
}

namespace agent_core::collectors {

class DiskCollector final : public Collector {
 public:
  // The space probe is a seam for tests; production passes sys::statvfs_probe().
  DiskCollector(StatusState status, CollectorEnv env, sys::SpaceProbe probe = sys::statvfs_probe());
  ~DiskCollector() override;

  std::string_view name() const override { return "disk"; }
  boost::asio::awaitable<Result<void>> collect(MetricsRegistry& registry) override;

  // How long a tick waits for the mounts' space; a mount not answered by then is skipped for
  // the tick.
  static constexpr std::chrono::milliseconds kSpaceTimeout{1000};
  // Probes that never returned each hold a thread; past this many running, no new probe is
  // started until one comes back, so a dying disk cannot starve the rest of the agent.
  static constexpr std::size_t kMaxRunningProbes = 4;

  struct SpaceJobs;  // probes still running, shared with the jobs themselves

 private:
  struct DeviceState {
    // The latest value read of each counter.
    uint64_t reads = 0;
    uint64_t sectors_read = 0;
    uint64_t writes = 0;
    uint64_t sectors_written = 0;
    uint64_t io_ms = 0;
    bool busy = false;
    bool slow = false;
  };

  boost::asio::awaitable<std::vector<std::optional<sys::SpaceInfo>>> probe_space(
      const std::vector<sys::MountEntry>& mounts);

  CollectorEnv env_;
  StatusState status_;
  sys::SpaceProbe probe_;
  std::shared_ptr<SpaceJobs> jobs_;
  // The probes' own threads, never the pool for blocking work: a probe hung in the kernel
  // holds one of these, and shutdown does not wait for it.
  std::unique_ptr<runtime::DetachedWorkers> probe_threads_;
  std::optional<uint64_t> last_sample_ns_;
  std::unordered_map<std::string, DeviceState> prev_;
  // Mounts that have space series, by their label.
  std::set<std::string, std::less<>> mount_series_;
};

}  // namespace agent_core::collectors
