#pragma once
// CPU collector: per-core usage, load averages, uptime and core count from the system
// information facility; CPU time by state, interrupts and context switches from /proc/stat.
#include <optional>
#include <string_view>

#include "collectors/collector.hpp"
#include "collectors/cpu_frequency.hpp"
#include "status/state.hpp"
#include "sys/proc_stat.hpp"
#include "sys/sysinfo.hpp"

namespace agent_core::collectors {

class CpuCollector final : public Collector {
 public:
  // `ticks_per_second` converts clock ticks to seconds (sys::system_clock_ticks_per_second()
  // in production). Nothing is read before the first collection; file reads go through
  // env.host_reads when it is set.
  CpuCollector(status::StatusState status, CollectorEnv env, double ticks_per_second);

  std::string_view name() const override { return "cpu"; }
  boost::asio::awaitable<Result<void>> collect(metrics::MetricsRegistry& registry) override;

 private:
  // Feeds the CPU time counters with a reading of stat's totals.
  void count_times(metrics::MetricsRegistry& registry, const sys::CpuStat& current);

  CollectorEnv env_;
  sys::SysInfo sys_;
  status::StatusState status_;
  double ticks_per_second_;
  // The latest value of each total read so far; absent until stat was first read.
  std::optional<sys::CpuStat> prev_stat_;
  std::optional<sys::LoadAverage> load_;    // the last reading of loadavg
  std::optional<uint64_t> uptime_seconds_;  // the last reading of uptime
  CpuFrequencyReads frequency_;             // after the first stat, until every file has answered
};

}  // namespace agent_core::collectors
