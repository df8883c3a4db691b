#include "collectors/disk.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <set>
#include <unordered_set>

#include "collectors/host_time.hpp"
#include "metrics/registry.hpp"
#include "runtime/detached_workers.hpp"
#include "sys/host_reads.hpp"
#include "text/format.hpp"

namespace agent_core::collectors {

namespace asio = boost::asio;

namespace {

constexpr uint64_t kSectorBytes = 512;
constexpr double kBusyThreshold = 0.8;
constexpr double kLatencyThresholdMs = 50.0;

bool is_root_like(std::string_view name) {
  for (std::string_view prefix : {"sd", "nvme", "vd", "xvd"}) {
    if (name.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// Takes a block device out of every family labelled by device.
void remove_device_series(const MetricsRegistry& registry, std::string_view name) {
  const std::array<std::string_view, 1> label{name};
  for (const auto* family : {&registry.disk_read_bytes_total, &registry.disk_written_bytes_total,
                             &registry.disk_read_ops_total, &registry.disk_write_ops_total,
                             &registry.disk_io_time_ms_total}) {
    family->remove(label);
  }
  for (const auto* family : {&registry.disk_degradation_busy, &registry.disk_io_avg_latency_ms,
                             &registry.disk_degradation_latency}) {
    family->remove(label);
  }
}

// Takes a mount out of every family labelled by mount.
void remove_mount_series(const MetricsRegistry& registry, std::string_view mount) {
  for (const auto* family :
       {&registry.disk_total_bytes, &registry.disk_used_bytes, &registry.disk_free_bytes}) {
    family->remove({mount});
  }
}

using SpaceChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One tick's probes, served by a few workers that each take the next mount until none is left.
// The waiting collection owns the channel, told once when the last worker is done (through the
// channel's executor); a worker that finishes after the collection stopped waiting only frees
// its mount and stops.
struct SpaceBatch {
  std::mutex mutex;
  bool abandoned = false;
  std::vector<std::string> points;
  std::size_t next = 0;     // the next mount to take
  std::size_t workers = 0;  // still probing
  std::vector<std::optional<sys::SpaceInfo>> results;
  std::weak_ptr<SpaceChannel> channel;
  asio::any_io_executor executor;  // the channel's
};

}  // namespace

struct DiskCollector::SpaceJobs {
  std::mutex mutex;
  std::unordered_set<std::string> running;  // mount points whose probe has not returned yet
};

DiskCollector::DiskCollector(StatusState status, CollectorEnv env, sys::SpaceProbe probe)
    : env_(std::move(env)),
      status_(std::move(status)),
      probe_(std::move(probe)),
      jobs_(std::make_shared<SpaceJobs>()),
      probe_threads_(std::make_unique<runtime::DetachedWorkers>(kMaxRunningProbes)) {}

DiskCollector::~DiskCollector() = default;

asio::awaitable<std::vector<std::optional<sys::SpaceInfo>>> DiskCollector::probe_space(
    const std::vector<sys::MountEntry>& mounts) {
  std::vector<std::optional<sys::SpaceInfo>> results(mounts.size());
  if (mounts.empty()) co_return results;
  // Without a pool for blocking work the caller runs everything inline, probes included.
  if (env_.blocking == nullptr) {
    for (std::size_t i = 0; i < mounts.size(); ++i) results[i] = probe_(mounts[i].mount_point);
    co_return results;
  }

  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<SpaceChannel>(executor, 1);
  auto batch = std::make_shared<SpaceBatch>();
  batch->results.resize(mounts.size());
  for (const auto& mount : mounts) batch->points.push_back(mount.mount_point);
  batch->channel = channel;
  batch->executor = executor;
  // However this wait ends (even destroyed with the run time), a worker that returns later
  // finds the batch abandoned and leaves the channel alone.
  struct Abandon {
    std::shared_ptr<SpaceBatch> batch;
    ~Abandon() {
      std::lock_guard lock(batch->mutex);
      batch->abandoned = true;
      batch->executor = {};  // a stuck worker may keep the batch past the run time
    }
  } abandon{batch};

  std::size_t free_slots = 0;
  {
    std::lock_guard lock(jobs_->mutex);
    const std::size_t running = jobs_->running.size();
    free_slots = running < kMaxRunningProbes ? kMaxRunningProbes - running : 0;
  }
  const std::size_t workers = std::min(free_slots, mounts.size());
  auto worker = [jobs = jobs_, batch, probe = std::make_shared<const sys::SpaceProbe>(probe_)] {
    for (;;) {
      std::size_t i = 0;
      {
        std::lock_guard lock(batch->mutex);
        if (batch->abandoned || batch->next == batch->points.size()) break;
        i = batch->next++;
      }
      const std::string& point = batch->points[i];
      {
        std::lock_guard lock(jobs->mutex);
        if (jobs->running.size() >= kMaxRunningProbes) break;
        // Still stuck from an earlier tick (or listed twice): skip it rather than pile up a
        // second probe.
        if (!jobs->running.insert(point).second) continue;
      }
      std::optional<sys::SpaceInfo> space;
      try {
        space = (*probe)(point);
      } catch (...) {
        space.reset();
      }
      {
        std::lock_guard lock(jobs->mutex);
        jobs->running.erase(point);
      }
      std::lock_guard lock(batch->mutex);
      batch->results[i] = space;
    }
    std::lock_guard lock(batch->mutex);
    if (--batch->workers > 0 || batch->abandoned) return;
    // The channel is touched only on its executor: a run time being destroyed takes its
    // waiters without the channel's lock. Not abandoned means the collection still waits, so
    // its run time still exists to take the post; one shutting down drops it unrun.
    asio::post(batch->executor, [channel = batch->channel] {
      if (auto ch = channel.lock()) ch->try_send(boost::system::error_code{});
    });
  };
  {
    std::lock_guard lock(batch->mutex);
    batch->workers = workers;
  }
  std::size_t started = 0;
  while (started < workers && probe_threads_->post(worker)) ++started;
  bool wait = started > 0;
  if (started < workers) {
    // No thread could be started: the workers that run take the rest of the mounts.
    std::lock_guard lock(batch->mutex);
    batch->workers -= workers - started;
    if (batch->workers == 0) wait = false;
  }

  if (wait) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(executor, kSpaceTimeout);
    // as_tuple: the loser's cancellation arrives as an error code, not a thrown exception. A
    // mount not answered by the deadline is skipped.
    co_await (channel->async_receive(asio::as_tuple(asio::use_awaitable)) ||
              deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  {
    std::lock_guard lock(batch->mutex);
    results = batch->results;
  }
  co_return results;
}

asio::awaitable<Result<void>> DiskCollector::collect(MetricsRegistry& registry) {
  // Both tables in one job, before the interval is taken, so that a tick whose files did not
  // answer starts none. A named job: temporaries inside a co_await expression are mishandled by
  // some compilers.
  auto read = [paths = env_.paths](sys::FileReader& files) {
    return std::pair{files.read_file(paths.proc_file("mounts")),
                     files.read_file_reporting(paths.proc_file("diskstats"))};
  };
  auto tables = co_await sys::run_reads(env_.host_reads.get(), read);
  if (!tables.ok()) co_return std::move(tables).error();
  const auto& [mounts_text, diskstats_text] = *tables;

  const uint64_t now = env_.clock->monotonic_ns();
  const double elapsed = last_sample_ns_ ? host::seconds_between(*last_sample_ns_, now) : 0.0;
  // A reading without diskstats leaves the interval open: the next one's differences span it.
  if (diskstats_text.text) last_sample_ns_ = now;

  std::vector<sys::MountEntry> mounts;
  if (mounts_text) mounts = sys::parse_local_disk_mounts(*mounts_text);
  auto space = co_await probe_space(mounts);
  std::vector<std::string> labels;  // each mount's label, in the list's order
  labels.reserve(mounts.size());
  for (const auto& entry : mounts) labels.push_back(format::sanitize_utf8(entry.mount_point));

  if (mounts_text) {
    // A mount the list no longer holds has gone, and its space with it. One listed but not
    // answering this tick is still there: its series stay.
    const std::set<std::string_view> listed(labels.begin(), labels.end());
    std::erase_if(mount_series_, [&](const std::string& mount) {
      if (listed.contains(mount)) return false;
      remove_mount_series(registry, mount);
      return true;
    });
  }

  std::optional<uint64_t> root_total;
  std::optional<uint64_t> root_used;
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    if (!space[i]) continue;
    const std::string& mount = labels[i];
    const uint64_t total = space[i]->total_bytes;
    const uint64_t avail = space[i]->available_bytes;
    const uint64_t used = total >= avail ? total - avail : 0;
    registry.disk_total_bytes.with({mount}).set(static_cast<double>(total));
    registry.disk_used_bytes.with({mount}).set(static_cast<double>(used));
    registry.disk_free_bytes.with({mount}).set(static_cast<double>(avail));
    mount_series_.insert(mount);
    if (mount == "/") {
      root_total = total;
      root_used = used;
    }
  }

  std::optional<uint64_t> root_io;
  if (diskstats_text.text) {
    const auto devices = sys::parse_diskstats(*diskstats_text.text);
    // A device the file no longer lists has gone: its series and its previous reading go with
    // it, so one that comes back under the name counts from its own first reading.
    std::unordered_set<std::string_view> listed;
    for (const auto& [name, cur] : devices) listed.insert(name);
    std::erase_if(prev_, [&](const auto& entry) {
      if (listed.contains(entry.first)) return false;
      remove_device_series(registry, entry.first);
      return true;
    });
    for (const auto& [name, cur] : devices) {
      // A counter the line does not give adds nothing and keeps the value read before; the
      // gauges made from it keep theirs.
      DeviceState& device = prev_[name];
      const uint64_t d_reads = host::advance_counter(device.reads, cur.reads);
      const uint64_t d_writes = host::advance_counter(device.writes, cur.writes);
      const uint64_t d_io = host::advance_counter(device.io_ms, cur.io_ms);
      const uint64_t read_bytes = saturating_mul(
          host::advance_counter(device.sectors_read, cur.sectors_read), kSectorBytes);
      const uint64_t written_bytes = saturating_mul(
          host::advance_counter(device.sectors_written, cur.sectors_written), kSectorBytes);

      const std::array<std::string_view, 1> label{name};
      registry.disk_read_ops_total.with(label).inc_by(d_reads);
      registry.disk_write_ops_total.with(label).inc_by(d_writes);
      registry.disk_read_bytes_total.with(label).inc_by(read_bytes);
      registry.disk_written_bytes_total.with(label).inc_by(written_bytes);
      registry.disk_io_time_ms_total.with(label).inc_by(d_io);
      if (cur.io_ms) {
        bool busy = false;
        if (elapsed != 0.0) {
          const double util = std::min(static_cast<double>(d_io) / (1000.0 * elapsed), 1.0);
          busy = util > kBusyThreshold;
        }
        registry.disk_degradation_busy.with(label).set(busy ? 1.0 : 0.0);
        device.busy = busy;
        if (elapsed > 0.0 && !root_io && is_root_like(name)) root_io = d_io;
      }
      if (cur.io_ms && cur.reads && cur.writes) {
        const uint64_t ops = saturating_add(d_reads, d_writes);
        const double latency = ops > 0 ? static_cast<double>(d_io) / static_cast<double>(ops) : 0.0;
        const bool slow = latency > kLatencyThresholdMs;
        registry.disk_io_avg_latency_ms.with(label).set(latency);
        registry.disk_degradation_latency.with(label).set(slow ? 1.0 : 0.0);
        device.slow = slow;
      }
    }
  }

  status_.set_disk_summary(root_total, root_used, root_io);
  // When the file could not be read, the devices of the last reading keep their flags.
  bool degraded = false;
  for (const auto& [name, device] : prev_) degraded = degraded || device.busy || device.slow;
  status_.disk_degraded().store(degraded);
  if (auto failure = diskstats_text.failure(env_.paths.proc_file("diskstats")))
    co_return std::move(*failure);
  co_return Ok();
}

}  // namespace agent_core::collectors
