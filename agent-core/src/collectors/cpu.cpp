#include "collectors/cpu.hpp"

#include <cstdint>

#include "collectors/host_time.hpp"
#include "metrics/registry.hpp"
#include "sys/host_reads.hpp"
#include "text/format.hpp"

namespace agent_core::collectors {

namespace {

struct FacilityReading {
  std::optional<sys::SysInfo> sys;  // the facility, refreshed by the reading
  sys::LoadAverage load;
  uint64_t uptime_seconds = 0;
  std::optional<sys::CpuStat> stat;  // from the same reading of stat as the per-CPU usage
};

}  // namespace

CpuCollector::CpuCollector(StatusState status, CollectorEnv env, double ticks_per_second)
    : env_(std::move(env)),
      sys_(env_.paths),
      status_(std::move(status)),
      ticks_per_second_(ticks_per_second) {}

boost::asio::awaitable<Result<void>> CpuCollector::collect(MetricsRegistry& registry) {
  // One job reads stat once for both the per-CPU usage and the counters, and the load and
  // uptime files; the first one also each CPU's frequency. It refreshes a copy of the facility
  // that comes back with the reading, so a job that never returns touches nothing of ours. A
  // thrown job leaves the facility's previous values in place; a file that does not answer
  // fails the collection. The job is a named local: temporaries inside a co_await expression
  // are mishandled by some compilers.
  auto refresh = [sys = sys_, paths = env_.paths,
                  first = !frequency_read_](sys::FileReader& files) mutable {
    FacilityReading reading;
    reading.sys.emplace(std::move(sys));
    if (const auto text = files.read_text_file(paths.proc_file("stat"))) {
      reading.sys->refresh_cpu_usage(*text);
      reading.stat = sys::parse_proc_stat(*text);
    }
    if (first) reading.sys->refresh_cpu_frequency(files);
    reading.load = reading.sys->load_average(files);
    reading.uptime_seconds = reading.sys->uptime_seconds(files);
    return reading;
  };
  FacilityReading facility;
  try {
    Result<FacilityReading> read =
        co_await sys::run_reads(env_.host_reads.get(), std::move(refresh));
    if (!read.ok()) co_return std::move(read).error();
    facility = std::move(read.value());
  } catch (...) {
  }
  if (facility.sys) {
    sys_ = std::move(*facility.sys);
    frequency_read_ = true;
  }

  registry.cpu_load_avg_1m.set(facility.load.one);
  registry.cpu_load_avg_5m.set(facility.load.five);
  registry.cpu_load_avg_15m.set(facility.load.fifteen);

  const auto& cpus = sys_.cpus();
  const uint64_t cores = cpus.size();
  std::optional<double> util;
  if (cores > 0) {
    float sum = 0.0f;  // single precision, in list order
    for (const auto& cpu : cpus) sum += cpu.usage_percent;
    util = static_cast<double>(sum) / static_cast<double>(cores);
  }
  status_.set_cpu_summary(cores, util, facility.load.one, facility.load.five, facility.load.fifteen,
                          facility.uptime_seconds);

  std::string label;
  for (const auto& cpu : cpus) {
    // The kernel's CPU number; it equals the list position unless CPUs are offline.
    label.clear();
    format::append_u64(label, cpu.index);
    registry.cpu_usage_percent.with({label}).set(static_cast<double>(cpu.usage_percent));
  }

  const std::optional<sys::CpuStat>& current = facility.stat;
  if (!current) co_return Ok();

  if (prev_stat_) {
    const sys::CpuStat& cur = *current;
    const sys::CpuStat& prev = *prev_stat_;
    const struct {
      std::string_view state;
      uint64_t cur, prev;
    } states[] = {
        {"user", cur.user, prev.user},          {"nice", cur.nice, prev.nice},
        {"system", cur.system, prev.system},    {"idle", cur.idle, prev.idle},
        {"iowait", cur.iowait, prev.iowait},    {"irq", cur.irq, prev.irq},
        {"softirq", cur.softirq, prev.softirq}, {"steal", cur.steal, prev.steal},
    };
    for (const auto& s : states) {
      const double seconds =
          static_cast<double>(host::counter_delta(s.prev, s.cur)) / ticks_per_second_;
      registry.cpu_time_seconds_total.with({s.state}).inc_by(seconds);
    }
    registry.cpu_interrupts_total.inc_by(host::counter_delta(prev.intr, cur.intr));
    registry.cpu_context_switches_total.inc_by(host::counter_delta(prev.ctxt, cur.ctxt));
  }
  prev_stat_ = current;
  co_return Ok();
}

}  // namespace agent_core::collectors
