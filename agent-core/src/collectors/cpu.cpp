#include "collectors/cpu.hpp"

#include <cstdint>

#include "collectors/counter_growth.hpp"
#include "collectors/cpu_frequency.hpp"
#include "metrics/registry.hpp"
#include "runtime/host_reads.hpp"
#include "sys/io_lines.hpp"
#include "text/format.hpp"

namespace agent_core::collectors {

namespace {

struct FacilityReading {
  std::optional<sys::SysInfo> sys;  // the facility, refreshed by the reading
  std::optional<sys::LoadAverage> load;
  std::optional<uint64_t> uptime_seconds;
  std::optional<sys::CpuStat> stat;  // from the same reading of stat as the per-CPU usage
  std::optional<Error> failure;      // the first of the files that failed to read
};

}  // namespace

CpuCollector::CpuCollector(status::StatusState status, CollectorEnv env, double ticks_per_second)
    : env_(std::move(env)),
      sys_(env_.paths),
      status_(std::move(status)),
      ticks_per_second_(ticks_per_second) {}

boost::asio::awaitable<Result<void>> CpuCollector::collect(metrics::MetricsRegistry& registry) {
  // Three readings, each of its own so that a file that does not answer costs only its own:
  // stat, read once for both the per-CPU usage and the counters, refreshing a copy of the
  // facility that comes back with it, so a reading that never returns touches nothing of ours;
  // the load; the uptime. After the first stat that came back, each CPU's frequency, a reading
  // each. A thrown reading leaves the previous values in place; a file that does not answer, or
  // whose read fails, fails the collection once the other readings are written. The job is a
  // named local: temporaries inside a co_await expression are mishandled by some compilers.
  enum Item : std::size_t { kStat, kLoad, kUptime, kItems };
  auto read = [sys = sys_, paths = env_.paths](std::size_t item, sys::FileReader& files) {
    FacilityReading reading;
    if (item == kStat) {
      reading.sys.emplace(sys);
      const std::string stat_path = paths.proc_file("stat");
      const sys::io::FileRead stat = files.read_text_reporting(stat_path);
      if (stat.text) {
        reading.sys->refresh_cpu_usage(*stat.text);
        reading.stat = sys::parse_proc_stat(*stat.text);
      }
      reading.failure = stat.failure(stat_path);
    } else if (item == kLoad) {
      Result<std::optional<sys::LoadAverage>> load = sys.load_average(files);
      if (load.ok())
        reading.load = *load;
      else
        reading.failure = std::move(load).error();
    } else {
      Result<std::optional<uint64_t>> uptime = sys.uptime_seconds(files);
      if (uptime.ok())
        reading.uptime_seconds = *uptime;
      else
        reading.failure = std::move(uptime).error();
    }
    return reading;
  };
  FacilityReading facility;
  try {
    auto readings = co_await runtime::run_each_reading(env_.host_reads.get(), kItems, read);
    // The first reading that failed, in file order, names the collection's error.
    for (std::size_t item = 0; item < kItems; ++item) {
      auto& reading = readings[item];
      if (!reading.ok()) {
        if (!facility.failure) facility.failure = std::move(reading).error();
        continue;
      }
      if (reading->sys) facility.sys = std::move(reading->sys);
      if (reading->stat) facility.stat = std::move(reading->stat);
      if (reading->load) facility.load = reading->load;
      if (reading->uptime_seconds) facility.uptime_seconds = reading->uptime_seconds;
      if (reading->failure && !facility.failure) facility.failure = std::move(reading->failure);
    }
  } catch (...) {
  }
  if (facility.sys) {
    sys_ = std::move(*facility.sys);
    // Once, and again at later collections while one of the files has not answered.
    if (!frequency_.done()) {
      std::optional<Error> late = co_await frequency_.refresh(env_.host_reads.get(), sys_);
      if (late && !facility.failure) facility.failure = std::move(late);
    }
  }

  // What could not be read keeps its last reading.
  if (facility.load) {
    load_ = facility.load;
    registry.cpu_load_avg_1m.set(load_->one);
    registry.cpu_load_avg_5m.set(load_->five);
    registry.cpu_load_avg_15m.set(load_->fifteen);
  }
  if (facility.uptime_seconds) uptime_seconds_ = facility.uptime_seconds;

  const auto& cpus = sys_.cpus();
  const uint64_t cores = cpus.size();
  std::optional<double> util;
  if (cores > 0) {
    float sum = 0.0f;  // single precision, in list order
    for (const auto& cpu : cpus) sum += cpu.usage_percent;
    util = static_cast<double>(sum) / static_cast<double>(cores);
  }
  std::optional<double> load_5m, load_15m;
  if (load_) {
    load_5m = load_->five;
    load_15m = load_->fifteen;
  }
  status_.set_cpu_summary(cores, util, load_ ? load_->one : 0.0, load_5m, load_15m,
                          uptime_seconds_);

  std::string label;
  for (const auto& cpu : cpus) {
    // The kernel's CPU number; it equals the list position unless CPUs are offline.
    label.clear();
    text::append_u64(label, cpu.index);
    registry.cpu_usage_percent.with({label}).set(static_cast<double>(cpu.usage_percent));
  }

  if (facility.stat) count_times(registry, *facility.stat);
  if (facility.failure) co_return std::move(*facility.failure);
  co_return Ok();
}

void CpuCollector::count_times(metrics::MetricsRegistry& registry, const sys::CpuStat& current) {
  using Field = std::optional<uint64_t> sys::CpuStat::*;
  const struct {
    std::string_view state;
    Field field;
  } states[] = {
      {"user", &sys::CpuStat::user},       {"nice", &sys::CpuStat::nice},
      {"system", &sys::CpuStat::system},   {"idle", &sys::CpuStat::idle},
      {"iowait", &sys::CpuStat::iowait},   {"irq", &sys::CpuStat::irq},
      {"softirq", &sys::CpuStat::softirq}, {"steal", &sys::CpuStat::steal},
  };
  if (prev_stat_) {
    const sys::CpuStat& prev = *prev_stat_;
    for (const auto& s : states) {
      const double seconds =
          static_cast<double>(counter_delta(prev.*s.field, current.*s.field)) / ticks_per_second_;
      registry.cpu_time_seconds_total.with({s.state}).inc_by(seconds);
    }
    registry.cpu_interrupts_total.inc_by(counter_delta(prev.intr, current.intr));
    registry.cpu_context_switches_total.inc_by(counter_delta(prev.ctxt, current.ctxt));
  }
  // A value this reading lacks keeps the one before as the reference.
  sys::CpuStat& next = prev_stat_ ? *prev_stat_ : prev_stat_.emplace();
  const auto take = [&](Field field) {
    if (current.*field) next.*field = current.*field;
  };
  for (const auto& s : states) take(s.field);
  take(&sys::CpuStat::intr);
  take(&sys::CpuStat::ctxt);
}

}  // namespace agent_core::collectors
