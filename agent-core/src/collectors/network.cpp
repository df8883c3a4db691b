#include "collectors/network.hpp"

#include <unordered_set>

#include "collectors/host_time.hpp"
#include "metrics/registry.hpp"
#include "runtime/host_reads.hpp"
#include "sys/netstat.hpp"

namespace agent_core::collectors {

namespace asio = boost::asio;

Result<std::optional<std::vector<sys::NetDevLine>>> read_netdev(const sys::HostPaths& paths,
                                                                sys::FileReader& files) {
  const std::string path = paths.proc_file("net/dev");
  const sys::io::FileRead read = files.read_file_reporting(path);
  if (auto failure = read.failure(path)) return std::move(*failure);
  if (!read.text) return std::optional<std::vector<sys::NetDevLine>>();
  return std::optional(sys::parse_net_dev(*read.text));
}

std::optional<uint64_t> read_tcp_retrans(const sys::HostPaths& paths, sys::FileReader& files) {
  if (auto netstat = files.read_file(paths.proc_file("net/netstat"))) {
    const sys::PairedFigure figure = sys::parse_tcp_seg_retrans(*netstat);
    // Where the extension name is published it decides, an invalid value included.
    if (figure.named) return figure.value;
  }
  auto snmp = files.read_file(paths.proc_file("net/snmp"));
  if (!snmp) return std::nullopt;
  return sys::parse_tcp_retrans_segs(*snmp).value;
}

NetworkCollector::NetworkCollector(status::StatusState status, CollectorEnv env)
    : env_(std::move(env)), status_(std::move(status)) {}

namespace {

// Takes an interface out of every family labelled by interface.
void remove_interface_series(const metrics::MetricsRegistry& registry, std::string_view name) {
  const std::array<std::string_view, 1> label{name};
  for (const auto* family : {&registry.network_rx_bytes_total, &registry.network_tx_bytes_total,
                             &registry.network_rx_errors_total, &registry.network_rx_packets_total,
                             &registry.network_tx_packets_total, &registry.network_rx_dropped_total,
                             &registry.network_tx_dropped_total}) {
    family->remove(label);
  }
  registry.network_degradation_drops.remove(label);
}

struct Readings {
  std::optional<std::vector<sys::NetDevLine>> table;
  std::optional<uint64_t> retrans;
  std::optional<Error> failure;  // the table's read, when it failed
};

struct Candidate {
  std::string name;
  uint64_t d_rx = 0;
  uint64_t d_tx = 0;
  uint64_t drops = 0;
};

}  // namespace

asio::awaitable<Result<void>> NetworkCollector::collect(metrics::MetricsRegistry& registry) {
  // One reading of the table per tick serves both the byte and the packet figures; the
  // retransmissions are a reading of their own, so that a file that does not answer costs only
  // its own figures. Both run before the interval is taken, so that a tick whose table did not
  // answer starts none. A thrown job reads as no files.
  Readings readings;
  std::optional<Error> late;  // the first file that did not answer
  // A named job: g++ 12 destroys lambda temporaries inside a co_await expression twice.
  auto job = [paths = env_.paths](std::size_t item, sys::FileReader& files) {
    Readings part;
    if (item == 0) {
      Result<std::optional<std::vector<sys::NetDevLine>>> table = read_netdev(paths, files);
      if (table.ok()) {
        part.table = std::move(table.value());
      } else {
        part.failure = std::move(table).error();
      }
    } else {
      part.retrans = read_tcp_retrans(paths, files);
    }
    return part;
  };
  try {
    auto parts = co_await runtime::run_each_reading(env_.host_reads.get(), 2, job);
    for (auto& part : parts) {
      if (!part.ok()) {
        if (!late) late = std::move(part).error();
        continue;
      }
      if (part->table) readings.table = std::move(part->table);
      if (part->retrans) readings.retrans = part->retrans;
      if (part->failure) readings.failure = std::move(part->failure);
    }
  } catch (...) {
  }
  const std::optional<std::vector<sys::NetDevLine>>& table = readings.table;

  const uint64_t now = env_.clock->monotonic_ns();
  const double elapsed = last_sample_ns_ ? host::seconds_between(*last_sample_ns_, now) : 0.0;
  // A reading without the table leaves the interval open: the next one's differences span it.
  if (table) last_sample_ns_ = now;

  // Byte and error totals per interface, in the kernel's order.
  std::vector<sys::NetIfaceTotals> interfaces;
  if (table) {
    interfaces.reserve(table->size());
    for (const auto& line : *table) interfaces.push_back(sys::net_iface_totals(line));
  }

  std::optional<Candidate> primary;
  for (const auto& iface : interfaces) {
    // A total the line does not give adds nothing and keeps the one read before.
    IfaceState& entry = prev_[iface.name];
    const uint64_t d_rx = host::advance_counter(entry.rx_bytes, iface.rx_bytes);
    const uint64_t d_tx = host::advance_counter(entry.tx_bytes, iface.tx_bytes);
    const uint64_t d_err = host::advance_counter(entry.rx_errors, iface.rx_errors);
    const std::array<std::string_view, 1> label{iface.name};
    registry.network_rx_bytes_total.with(label).inc_by(d_rx);
    registry.network_tx_bytes_total.with(label).inc_by(d_tx);
    registry.network_rx_errors_total.with(label).inc_by(d_err);
    if (iface.name == "lo") continue;
    const uint64_t traffic = saturating_add(d_rx, d_tx);
    const uint64_t best = primary ? saturating_add(primary->d_rx, primary->d_tx) : 0;
    // Strictly more: on a tie the interface met first stays.
    if (traffic > best) primary = Candidate{iface.name, d_rx, d_tx, d_err};
  }

  if (table) {
    for (const auto& line : *table) {
      const sys::NetDevVals v = sys::net_dev_vals(line);
      IfaceState& entry = prev_[line.name];
      const uint64_t d_rx_packets = host::advance_counter(entry.rx_packets, v.rx_packets);
      const uint64_t d_tx_packets = host::advance_counter(entry.tx_packets, v.tx_packets);
      const uint64_t d_rx_drop = host::advance_counter(entry.rx_drop, v.rx_drop);
      const uint64_t d_tx_drop = host::advance_counter(entry.tx_drop, v.tx_drop);
      const std::array<std::string_view, 1> label{line.name};
      registry.network_rx_packets_total.with(label).inc_by(d_rx_packets);
      registry.network_tx_packets_total.with(label).inc_by(d_tx_packets);
      registry.network_rx_dropped_total.with(label).inc_by(d_rx_drop);
      registry.network_tx_dropped_total.with(label).inc_by(d_tx_drop);
      // Without both drop totals the flag cannot be told: it keeps the last one.
      if (v.rx_drop && v.tx_drop) {
        entry.dropping = d_rx_drop != 0 || d_tx_drop != 0;
        registry.network_degradation_drops.with(label).set(entry.dropping ? 1.0 : 0.0);
      }
      if (line.name != "lo" && primary && primary->name == line.name) {
        primary->drops = saturating_add(d_rx_drop, d_tx_drop);
      }
    }
    // An interface the table no longer lists has gone: its series and its totals go with it,
    // so one that comes back under the name counts from its own first reading.
    std::unordered_set<std::string_view> listed;
    for (const auto& line : *table) listed.insert(line.name);
    std::erase_if(prev_, [&](const auto& entry) {
      if (listed.contains(entry.first)) return false;
      remove_interface_series(registry, entry.first);
      return true;
    });
  }

  // Without the table nothing was read: the summary keeps its last values.
  if (table && !primary) {
    status_.set_network_summary(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  } else if (table && elapsed > 0.0) {
    status_.set_network_summary(primary->name, static_cast<double>(primary->d_rx) / elapsed,
                                static_cast<double>(primary->d_tx) / elapsed,
                                static_cast<double>(primary->drops) / elapsed);
  } else if (table) {
    status_.set_network_summary(primary->name, std::nullopt, std::nullopt, std::nullopt);
  }

  bool dropping = false;
  for (const auto& [name, entry] : prev_) dropping = dropping || entry.dropping;
  status_.network_degraded().store(dropping);

  if (const std::optional<uint64_t>& retrans = readings.retrans) {
    if (prev_tcp_retrans_) {
      const bool grew = *retrans > *prev_tcp_retrans_;
      registry.network_tcp_retrans_total.inc_by(host::counter_delta(*prev_tcp_retrans_, *retrans));
      registry.network_degradation_retrans.set(grew ? 1.0 : 0.0);
      if (grew) status_.network_degraded().store(true);
    }
    prev_tcp_retrans_ = *retrans;
  }
  if (late) co_return std::move(*late);
  if (readings.failure) co_return std::move(*readings.failure);
  co_return Ok();
}

}  // namespace agent_core::collectors
