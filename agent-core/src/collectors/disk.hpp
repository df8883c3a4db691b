#pragma once
// The disk collector: space of every mounted local disk, and per block device the traffic,
// busy share and latency of the interval, with their degradation flags.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "collectors/collector.hpp"
#include "status/state.hpp"
#include "sys/diskstats.hpp"
#include "sys/mounts.hpp"

namespace agent_core::runtime {
class BoundedCalls;
}

namespace agent_core::collectors {

class DiskCollector final : public Collector {
 public:
  // The space probe is a seam for tests; production passes sys::statvfs_probe().
  DiskCollector(status::StatusState status, CollectorEnv env,
                sys::SpaceProbe probe = sys::statvfs_probe());
  ~DiskCollector() override;

  std::string_view name() const override { return "disk"; }
  boost::asio::awaitable<Result<void>> collect(metrics::MetricsRegistry& registry) override;

  // How long one mount's space probe may keep its worker. A mount not answered by then, or
  // whose earlier probe has not returned yet, has no space series and fails the collection by
  // its name, until a probe of it answers again in time.
  static constexpr std::chrono::milliseconds kSpaceDeadline{1000};
  // Mounts probed at once. A probe that never returned keeps its worker, one for each mount at
  // most, and holds no worker the other mounts are probed with.
  static constexpr std::size_t kParallelProbes = 4;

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
  // What a mount's series show.
  struct MountSpace {
    uint64_t total = 0;
    uint64_t used = 0;
  };

  boost::asio::awaitable<std::vector<Result<std::optional<sys::SpaceInfo>>>> probe_space(
      const std::vector<sys::MountEntry>& mounts);

  CollectorEnv env_;
  status::StatusState status_;
  std::shared_ptr<const sys::SpaceProbe> probe_;
  // The probes' own workers, never the pool for blocking work: a probe hung in the kernel
  // holds one of these, and shutdown does not wait for it.
  std::unique_ptr<runtime::BoundedCalls> probes_;
  std::optional<uint64_t> last_sample_ns_;
  std::unordered_map<std::string, DeviceState> prev_;
  // Mounts that have space series, by their label, with what the series show.
  std::map<std::string, MountSpace, std::less<>> mount_series_;
};

}  // namespace agent_core::collectors
