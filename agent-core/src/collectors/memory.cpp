#include "collectors/memory.hpp"

#include "metrics/registry.hpp"
#include "sys/host_reads.hpp"
#include "sys/meminfo.hpp"
#include "sys/vmstat.hpp"

namespace agent_core::collectors {

MemoryCollector::MemoryCollector(StatusState status, CollectorEnv env)
    : env_(std::move(env)), sys_(env_.paths), status_(std::move(status)) {}

boost::asio::awaitable<Result<void>> MemoryCollector::collect(MetricsRegistry& registry) {
  // A named job: temporaries inside a co_await expression are mishandled by some compilers.
  auto read = [paths = env_.paths](sys::FileReader& files) {
    return Files{files.read_text_file(paths.proc_file("meminfo")),
                 files.read_text_file(paths.proc_file("vmstat"))};
  };
  Result<Files> texts = co_await sys::run_reads(env_.host_reads.get(), read);
  if (!texts.ok()) co_return std::move(texts).error();
  collect_now(registry, *texts);
  co_return Ok();
}

void MemoryCollector::collect_now(MetricsRegistry& registry, const Files& texts) {
  // One reading of meminfo serves the facility's figures and the gauges below.
  std::optional<sys::MeminfoTable> table;
  if (const auto& text = texts.meminfo) {
    table = sys::parse_meminfo(*text);
    sys_.refresh_memory(*table);
  }
  const sys::MemoryFigures& figures = sys_.memory();
  const uint64_t total = figures.total_bytes;
  const uint64_t free = figures.free_bytes;
  // More available than total (a container view, a racy file) must not wrap around.
  const uint64_t used =
      figures.total_bytes >= figures.available_bytes ? total - figures.available_bytes : 0;
  registry.memory_total_bytes.set(static_cast<double>(total));
  registry.memory_used_bytes.set(static_cast<double>(used));
  registry.memory_free_bytes.set(static_cast<double>(free));

  std::optional<uint64_t> swap_used;
  if (table) {
    const auto kib_gauge = [&](std::string_view name, metrics::Gauge& gauge) {
      const auto value = sys::meminfo_value(*table, name);
      if (value) gauge.set(static_cast<double>(*value) * 1024.0);
      return value;
    };
    kib_gauge("MemAvailable", registry.memory_available_bytes);
    kib_gauge("Buffers", registry.memory_buffers_bytes);
    kib_gauge("Cached", registry.memory_cached_bytes);
    const auto swap_total = kib_gauge("SwapTotal", registry.swap_total_bytes);
    const auto swap_free = kib_gauge("SwapFree", registry.swap_free_bytes);
    if (swap_total && swap_free) {
      swap_used = sys::kib_to_bytes(*swap_total >= *swap_free ? *swap_total - *swap_free : 0);
      registry.swap_used_bytes.set(static_cast<double>(*swap_used));
    }
  }
  status_.set_memory_summary(total, used, free, swap_used);

  const auto& vmstat = texts.vmstat;
  if (!vmstat) return;
  const auto paging = sys::parse_vmstat_paging(*vmstat);
  if (!paging) return;
  const uint64_t in = sys::kib_to_bytes(paging->pgpgin_kib);
  const uint64_t out = sys::kib_to_bytes(paging->pgpgout_kib);
  bool spike = false;
  if (prev_pgpgin_) {
    const uint64_t d = in >= *prev_pgpgin_ ? in - *prev_pgpgin_ : 0;
    registry.page_in_bytes_total.inc_by(d);
    spike = d > kSwapSpikeBytes;
  }
  if (prev_pgpgout_) {
    const uint64_t d = out >= *prev_pgpgout_ ? out - *prev_pgpgout_ : 0;
    registry.page_out_bytes_total.inc_by(d);
    spike = spike || d > kSwapSpikeBytes;
  }
  prev_pgpgin_ = in;
  prev_pgpgout_ = out;
  registry.swap_degradation_spike.set(spike ? 1.0 : 0.0);
  status_.swap_degraded().store(spike);
}

}  // namespace agent_core::collectors
