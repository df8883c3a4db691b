#include "collectors/disk.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "base/clock.hpp"
#include "base/saturating.hpp"
#include "collectors/counter_growth.hpp"
#include "metrics/registry.hpp"
#include "runtime/bounded_calls.hpp"
#include "runtime/host_reads.hpp"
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
void remove_device_series(const metrics::MetricsRegistry& registry, std::string_view name) {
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
void remove_mount_series(const metrics::MetricsRegistry& registry, std::string_view mount) {
  for (const auto* family :
       {&registry.disk_total_bytes, &registry.disk_used_bytes, &registry.disk_free_bytes}) {
    family->remove({mount});
  }
}

}  // namespace

DiskCollector::DiskCollector(status::StatusState status, CollectorEnv env, sys::SpaceProbe probe)
    : env_(std::move(env)),
      status_(std::move(status)),
      probe_(std::make_shared<const sys::SpaceProbe>(std::move(probe))),
      probes_(std::make_unique<runtime::BoundedCalls>(runtime::BoundedCallsOptions{
          .deadline = kSpaceDeadline,
          .max_workers = 16,
          .parallel = kParallelProbes,
          .work = "probing the space of mounts",
          .held = "a probe",
          // A stuck mount holds its one worker: however many are stuck, the others are probed.
          .late_calls_held_by_key = true})) {}

DiskCollector::~DiskCollector() = default;

asio::awaitable<std::vector<Result<std::optional<sys::SpaceInfo>>>> DiskCollector::probe_space(
    const std::vector<sys::MountEntry>& mounts) {
  // Each mount point once (a mount over another is listed twice, and is one statfs), the root
  // first, before any other mount can keep a worker.
  std::vector<std::string> points;
  std::map<std::string_view, std::size_t> item_of;
  auto add = [&](const std::string& point) {
    if (item_of.emplace(point, points.size()).second) points.push_back(point);
  };
  for (const auto& mount : mounts)
    if (mount.mount_point == "/") add(mount.mount_point);
  for (const auto& mount : mounts) add(mount.mount_point);

  // A named job: temporaries inside a co_await expression are mishandled by some compilers.
  auto probe = [probe = probe_, points](std::size_t i, runtime::CallWatch& watch) {
    const std::string& point = points[i];
    const runtime::EnteredCall entered(
        watch,
        {point, "probing the space of " + text::escape_for_log(point), "an earlier probe of it"});
    try {
      return (*probe)(point);
    } catch (...) {
      return std::optional<sys::SpaceInfo>{};  // a probe that fails gives no figures
    }
  };
  auto answers = co_await probes_->run_each(points.size(), std::move(probe));
  std::vector<Result<std::optional<sys::SpaceInfo>>> out;
  out.reserve(mounts.size());
  for (const auto& mount : mounts) out.push_back(answers[item_of.at(mount.mount_point)]);
  co_return out;
}

asio::awaitable<Result<void>> DiskCollector::collect(metrics::MetricsRegistry& registry) {
  // Both tables before the interval is taken, so that a tick whose diskstats did not answer
  // starts none; each a reading of its own, so that one that does not answer costs only its own
  // figures. A named job: temporaries inside a co_await expression are mishandled by some
  // compilers.
  auto read = [paths = env_.paths](std::size_t item, sys::FileReader& files) {
    return files.read_file_reporting(paths.proc_file(item == 0 ? "mounts" : "diskstats"));
  };
  auto tables = co_await runtime::run_each_reading(env_.host_reads.get(), 2, read);
  std::optional<Error> table_late;  // the first table that did not answer
  for (auto& table : tables)
    if (!table.ok() && !table_late) table_late = table.error();
  const std::optional<std::string> mounts_text =
      tables[0].ok() ? std::move(tables[0]->text) : std::nullopt;
  const sys::io::FileRead diskstats_text =
      tables[1].ok() ? std::move(*tables[1]) : sys::io::FileRead{};

  const uint64_t now = env_.clock->monotonic_ns();
  const double elapsed = last_sample_ns_ ? seconds_between(*last_sample_ns_, now) : 0.0;
  // A reading without diskstats leaves the interval open: the next one's differences span it.
  if (diskstats_text.text) last_sample_ns_ = now;

  std::vector<sys::MountEntry> mounts;
  if (mounts_text) mounts = sys::parse_local_disk_mounts(*mounts_text);
  const auto space = co_await probe_space(mounts);
  std::vector<std::string> labels;  // each mount's label, in the list's order
  labels.reserve(mounts.size());
  for (const auto& entry : mounts) labels.push_back(text::sanitize_utf8(entry.mount_point));

  if (mounts_text) {
    // A mount the list no longer holds has gone, and its space with it. One listed but giving
    // no figures this tick is still there: its series stay.
    const std::set<std::string_view> listed(labels.begin(), labels.end());
    std::erase_if(mount_series_, [&](const auto& entry) {
      if (listed.contains(entry.first)) return false;
      remove_mount_series(registry, entry.first);
      return true;
    });
  }

  // The first mount whose probe did not answer in time fails the collection; it and every
  // other such mount loses its series, so that no figure of it is shown as current.
  std::optional<Error> unanswered;
  std::set<std::string_view> unanswered_points;
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    const std::string& mount = labels[i];
    if (!space[i].ok()) {
      if (!unanswered) unanswered = space[i].error();
      unanswered_points.insert(mounts[i].mount_point);
      remove_mount_series(registry, mount);
      mount_series_.erase(mount);
      continue;
    }
    const std::optional<sys::SpaceInfo>& figures = *space[i];
    if (!figures) continue;
    const uint64_t total = figures->total_bytes;
    const uint64_t avail = figures->available_bytes;
    const uint64_t used = total >= avail ? total - avail : 0;
    registry.disk_total_bytes.with({mount}).set(static_cast<double>(total));
    registry.disk_used_bytes.with({mount}).set(static_cast<double>(used));
    registry.disk_free_bytes.with({mount}).set(static_cast<double>(avail));
    mount_series_[mount] = MountSpace{total, used};
  }
  // The summary shows what the root's series show.
  std::optional<uint64_t> root_total;
  std::optional<uint64_t> root_used;
  if (const auto root = mount_series_.find("/"); root != mount_series_.end()) {
    root_total = root->second.total;
    root_used = root->second.used;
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
      const uint64_t d_reads = advance_counter(device.reads, cur.reads);
      const uint64_t d_writes = advance_counter(device.writes, cur.writes);
      const uint64_t d_io = advance_counter(device.io_ms, cur.io_ms);
      const uint64_t read_bytes =
          saturating_mul(advance_counter(device.sectors_read, cur.sectors_read), kSectorBytes);
      const uint64_t written_bytes = saturating_mul(
          advance_counter(device.sectors_written, cur.sectors_written), kSectorBytes);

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
  if (unanswered && unanswered_points.size() > 1) {
    const std::size_t others = unanswered_points.size() - 1;
    co_return Error(unanswered->message() + " (and " + std::to_string(others) + " other mount" +
                    (others == 1 ? "" : "s") + ")");
  }
  if (unanswered) co_return std::move(*unanswered);
  if (table_late) co_return std::move(*table_late);
  if (auto failure = diskstats_text.failure(env_.paths.proc_file("diskstats")))
    co_return std::move(*failure);
  co_return Ok();
}

}  // namespace agent_core::collectors
