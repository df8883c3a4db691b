#include "collectors/memory.hpp"

#include <array>

#include "collectors/counter_growth.hpp"
#include "metrics/registry.hpp"
#include "runtime/host_reads.hpp"
#include "sys/meminfo.hpp"
#include "sys/vmstat.hpp"

namespace agent_core::collectors {

MemoryCollector::MemoryCollector(status::StatusState status, CollectorEnv env)
    : env_(std::move(env)), sys_(env_.paths), status_(std::move(status)) {}

boost::asio::awaitable<Result<void>> MemoryCollector::collect(metrics::MetricsRegistry& registry) {
  // Each file a reading of its own: one that does not answer costs only its own figures. A
  // named job: temporaries inside a co_await expression are mishandled by some compilers.
  const std::array<std::string, 2> paths{env_.paths.proc_file("meminfo"),
                                         env_.paths.proc_file("vmstat")};
  auto read = [paths](std::size_t i, sys::FileReader& files) {
    return files.read_text_reporting(paths[i]);
  };
  auto reads = co_await runtime::run_each_reading(env_.host_reads.get(), paths.size(), read);
  Files texts_read;
  std::optional<Error> late;  // the first file that did not answer
  for (std::size_t i = 0; i < paths.size(); ++i) {
    sys::io::FileRead& into = i == 0 ? texts_read.meminfo : texts_read.vmstat;
    if (reads[i].ok())
      into = std::move(*reads[i]);
    else if (!late)
      late = std::move(reads[i]).error();
  }
  const Files* texts = &texts_read;
  collect_now(registry, *texts);
  // A failed read fails the collection once what could be read is written.
  if (late) co_return std::move(*late);
  if (auto failure = texts->meminfo.failure(paths[0])) co_return std::move(*failure);
  if (auto failure = texts->vmstat.failure(paths[1])) co_return std::move(*failure);
  co_return Ok();
}

void MemoryCollector::collect_now(metrics::MetricsRegistry& registry, const Files& texts) {
  // One reading of meminfo serves the facility's figures and the gauges below.
  std::optional<sys::MeminfoTable> table;
  if (const auto& text = texts.meminfo.text) {
    table = sys::parse_meminfo(*text);
    sys_.refresh_memory(*table);
  }
  // Each figure as last read: one the file has never given is not written.
  const sys::MemoryFigures& figures = sys_.memory();
  std::optional<uint64_t> used;
  if (figures.total_bytes && figures.available_bytes) {
    // More available than total (a container view, a racy file) must not wrap around.
    const uint64_t total = *figures.total_bytes;
    const uint64_t available = *figures.available_bytes;
    used = total >= available ? total - available : 0;
  }
  const auto set = [](const metrics::Gauge& gauge, const std::optional<uint64_t>& bytes) {
    if (bytes) gauge.set(static_cast<double>(*bytes));
  };
  set(registry.memory_total_bytes, figures.total_bytes);
  set(registry.memory_used_bytes, used);
  set(registry.memory_free_bytes, figures.free_bytes);

  std::optional<uint64_t> swap_used;
  if (table) {
    const auto kib_gauge = [&](std::string_view name, const metrics::Gauge& gauge) {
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
  status_.set_memory_summary(figures.total_bytes, used, figures.free_bytes, swap_used);

  if (const auto& vmstat = texts.vmstat.text) count_paging(registry, *vmstat);
}

void MemoryCollector::count_paging(metrics::MetricsRegistry& registry, std::string_view vmstat) {
  const auto paging = sys::parse_vmstat_paging(vmstat);
  // Without a value there is nothing to tell: the counters, the flag and the references stay.
  if (!paging || (!paging->pgpgin_kib && !paging->pgpgout_kib)) return;
  bool spike = false;
  // A counter the reading lacks adds nothing and keeps its reference.
  const auto count = [&spike](const std::optional<uint64_t>& kib, std::optional<uint64_t>& prev,
                              const metrics::Counter& counter) {
    if (!kib) return;
    const uint64_t bytes = sys::kib_to_bytes(*kib);
    if (prev) {
      const uint64_t d = counter_delta(*prev, bytes);
      counter.inc_by(d);
      spike = spike || d > kSwapSpikeBytes;
    }
    prev = bytes;
  };
  count(paging->pgpgin_kib, prev_pgpgin_, registry.page_in_bytes_total);
  count(paging->pgpgout_kib, prev_pgpgout_, registry.page_out_bytes_total);
  registry.swap_degradation_spike.set(spike ? 1.0 : 0.0);
  status_.swap_degraded().store(spike);
}

}  // namespace agent_core::collectors
