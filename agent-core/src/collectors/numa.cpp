#include "collectors/numa.hpp"

#include <array>

#include "metrics/registry.hpp"
#include "sys/host_reads.hpp"
#include "sys/meminfo.hpp"
#include "text/format.hpp"

namespace agent_core::collectors {

NumaCollector::NumaCollector(CollectorEnv env) : env_(std::move(env)), sys_(env_.paths) {}

boost::asio::awaitable<Result<void>> NumaCollector::collect(MetricsRegistry& registry) {
  // One job finds the nodes (on the first reading that gets through) and reads stat and every
  // node's files, on a copy of the facility that comes back with the texts, so a job that never
  // returns touches nothing of ours. A named job: temporaries inside a co_await expression are
  // mishandled by some compilers.
  auto read = [sys = sys_, paths = env_.paths, found = found_,
               nodes = nodes_](sys::FileReader& files) mutable {
    if (!found) nodes = sys::scan_numa_nodes(paths, files);
    Result<void> stat = sys.refresh_cpu_usage(files);
    if (!found) sys.refresh_cpu_frequency(files);
    Reading reading{std::move(sys), std::move(nodes), {}, std::move(stat)};
    for (const sys::NumaNodeFiles& node : reading.nodes) {
      NodeTexts& texts = reading.texts.emplace_back();
      texts.meminfo = files.read_text_file(node.meminfo_path);
      if (node.distance_path) texts.distance = files.read_text_file(*node.distance_path);
    }
    return reading;
  };
  Result<Reading> reading = co_await sys::run_reads(env_.host_reads.get(), std::move(read));
  if (!reading.ok()) co_return std::move(reading).error();
  sys_ = std::move(reading->sys);
  nodes_ = std::move(reading->nodes);
  found_ = true;
  collect_now(registry, reading->texts);
  // The usage of a stat that failed to read stays as it was; the node files are optional.
  co_return std::move(reading->stat);
}

void NumaCollector::collect_now(MetricsRegistry& registry, const std::vector<NodeTexts>& texts) {
  const auto& cpus = sys_.cpus();
  std::string to;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const sys::NumaNodeFiles& node = nodes_[i];
    const std::array<std::string_view, 1> label{node.id};

    if (const auto& text = texts[i].meminfo) {
      // A value the file does not give keeps the series' last one.
      const sys::MeminfoTable table = sys::parse_node_meminfo(*text);
      const auto total = sys::meminfo_bytes(table, "MemTotal");
      const auto free = sys::meminfo_bytes(table, "MemFree");
      if (total) registry.numa_memory_total_bytes.with(label).set(static_cast<double>(*total));
      if (free) registry.numa_memory_free_bytes.with(label).set(static_cast<double>(*free));
      if (total && free) {
        registry.numa_memory_used_bytes.with(label).set(
            static_cast<double>(*total >= *free ? *total - *free : 0));
      }
    }

    float sum = 0.0f;  // single precision, in cpulist order
    std::size_t taken = 0;
    for (const uint64_t cpu : node.cpus) {
      // Looked up by kernel CPU number, so an offline CPU does not shift the others.
      if (const auto position = sys_.cpu_position(cpu)) {
        sum += cpus[*position].usage_percent;
        ++taken;
      }
    }
    if (taken > 0) {
      registry.numa_cpu_usage_percent.with(label).set(static_cast<double>(sum) /
                                                      static_cast<double>(taken));
    }

    // Registered so every node shows the series; the kernel offers no per-node fault count
    // that this reads.
    (void)registry.numa_page_faults_total.with(label);

    if (node.distance_path) {
      if (const auto& text = texts[i].distance) {
        const auto row = sys::parse_distance_row(*text);
        for (std::size_t j = 0; j < row.size(); ++j) {
          if (!row[j]) continue;
          to.clear();
          format::append_u64(to, j);
          registry.numa_distance.with({node.id, to}).set(*row[j]);
        }
      }
    }
  }
}

}  // namespace agent_core::collectors
