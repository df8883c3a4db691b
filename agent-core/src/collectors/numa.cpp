#include "collectors/numa.hpp"

#include <array>

#include "collectors/cpu_frequency.hpp"
#include "metrics/registry.hpp"
#include "runtime/host_reads.hpp"
#include "sys/meminfo.hpp"

namespace agent_core::collectors {

NumaCollector::NumaCollector(CollectorEnv env)
    : env_(std::move(env)), node_entries_(sys::numa_node_dir(env_.paths)), sys_(env_.paths) {}

boost::asio::awaitable<Result<void>> NumaCollector::collect(metrics::MetricsRegistry& registry) {
  // Each a reading of its own, so that a file that does not answer costs only its own figures:
  // the node directory's listing and each node's entry, until each has answered; stat, on a copy
  // of the facility that comes back with it, so a reading that never returns touches nothing of
  // ours; each CPU's frequency once; then each node's files. Named jobs: temporaries inside a
  // co_await expression are mishandled by some compilers.
  auto node = [](const std::string& dir, const std::string& entry, sys::FileReader& files) {
    return sys::read_numa_node(dir, entry, files);
  };
  EntriesFound found = co_await node_entries_.find(env_.host_reads.get(), node);
  if (found.joined) {
    nodes_.clear();
    node_entries_.for_each_found([&](const std::optional<sys::NumaNodeFiles>& files) {
      if (files) nodes_.push_back(*files);
    });
    targets_ = sys::distance_targets(nodes_);
  }
  auto read_stat = [sys = sys_](sys::FileReader& files) mutable {
    Result<void> stat = sys.refresh_cpu_usage(files);
    return std::pair{std::move(sys), std::move(stat)};
  };
  auto reading = co_await runtime::run_reads(env_.host_reads.get(), std::move(read_stat));
  std::optional<Error> stat_failure;  // the read of stat, when it failed or did not answer
  std::optional<Error> frequency_late;
  if (reading.ok()) {
    sys_ = std::move(reading->first);
    if (!reading->second.ok()) stat_failure = std::move(reading->second).error();
    if (!frequency_.done()) {
      frequency_late = co_await frequency_.refresh(env_.host_reads.get(), sys_);
    }
  } else {
    stat_failure = std::move(reading).error();
  }
  auto read_node = [nodes = nodes_](std::size_t i, sys::FileReader& files) {
    NodeTexts texts;
    texts.meminfo = files.read_text_file(nodes[i].meminfo_path);
    if (nodes[i].distance_path) texts.distance = files.read_text_file(*nodes[i].distance_path);
    return texts;
  };
  auto node_texts =
      co_await runtime::run_each_reading(env_.host_reads.get(), nodes_.size(), read_node);
  std::optional<Error> late;  // the first node whose file did not answer
  std::vector<NodeTexts> texts(nodes_.size());
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (node_texts[i].ok())
      texts[i] = std::move(*node_texts[i]);
    else if (!late)
      late = std::move(node_texts[i]).error();
  }
  collect_now(registry, texts);
  // The usage of a stat that failed to read stays as it was; the node files are optional, but
  // one that does not answer holds a worker, which the collection's error tells.
  for (std::optional<Error>* failure : {&found.late, &stat_failure, &frequency_late, &late})
    if (*failure) co_return std::move(**failure);
  co_return Ok();
}

void NumaCollector::collect_now(metrics::MetricsRegistry& registry,
                                const std::vector<NodeTexts>& texts) {
  const auto& cpus = sys_.cpus();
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
        // `to` is the target node's number, which is the position only while the numbers
        // have no gap; a position past the nodes found stands for none.
        for (std::size_t j = 0; j < row.size() && j < targets_.size(); ++j) {
          if (!row[j]) continue;
          registry.numa_distance.with({node.id, targets_[j]}).set(*row[j]);
        }
      }
    }
  }
}

}  // namespace agent_core::collectors
