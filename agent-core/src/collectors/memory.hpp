#pragma once
// Memory collector: memory and swap sizes, paging counters and the swap spike flag.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "collectors/collector.hpp"
#include "status/state.hpp"
#include "sys/io_lines.hpp"
#include "sys/sysinfo.hpp"

namespace agent_core::collectors {

// Paging between two readings above this many bytes (strictly) is a swap spike.
inline constexpr uint64_t kSwapSpikeBytes = 10485760;

class MemoryCollector final : public Collector {
 public:
  MemoryCollector(status::StatusState status, CollectorEnv env);

  std::string_view name() const override { return "memory"; }
  boost::asio::awaitable<Result<void>> collect(metrics::MetricsRegistry& registry) override;

 private:
  // The reads of one reading's files.
  struct Files {
    sys::io::FileRead meminfo;
    sys::io::FileRead vmstat;
  };
  void collect_now(metrics::MetricsRegistry& registry, const Files& texts);
  void count_paging(metrics::MetricsRegistry& registry, std::string_view vmstat);

  CollectorEnv env_;
  sys::SysInfo sys_;
  status::StatusState status_;
  std::optional<uint64_t> prev_pgpgin_;   // bytes
  std::optional<uint64_t> prev_pgpgout_;  // bytes
};

}  // namespace agent_core::collectors
