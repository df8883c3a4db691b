#pragma once
// The network collector: per interface bytes, packets, errors and drops, the node's TCP
// retransmissions, their degradation flags, and the busiest interface as the primary one.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "collectors/collector.hpp"
#include "status/state.hpp"
#include "sys/file_reader.hpp"
#include "sys/net_dev.hpp"

namespace agent_core::collectors {

// The packet and drop table of "/proc/net/dev"; nothing when the file is absent, the error when
// its read failed. Blocking.
Result<std::optional<std::vector<sys::NetDevLine>>> read_netdev(const sys::HostPaths& paths,
                                                                sys::FileReader& files);

// The node's count of retransmitted TCP segments: "TCPSegRetrans" of "/proc/net/netstat" where
// the kernel publishes that name, else "RetransSegs" of "/proc/net/snmp"; nothing when neither
// gives a valid value.
std::optional<uint64_t> read_tcp_retrans(const sys::HostPaths& paths, sys::FileReader& files);

class NetworkCollector final : public Collector {
 public:
  NetworkCollector(status::StatusState status, CollectorEnv env);

  std::string_view name() const override { return "network"; }
  boost::asio::awaitable<Result<void>> collect(metrics::MetricsRegistry& registry) override;

 private:
  // The latest value read of each total.
  struct IfaceState {
    uint64_t rx_bytes = 0;
    uint64_t tx_bytes = 0;
    uint64_t rx_errors = 0;
    uint64_t rx_packets = 0;
    uint64_t tx_packets = 0;
    uint64_t rx_drop = 0;
    uint64_t tx_drop = 0;
    bool dropping = false;  // the latest drop flag; false until the interface is in the file
  };

  CollectorEnv env_;
  status::StatusState status_;
  std::optional<uint64_t> last_sample_ns_;
  std::unordered_map<std::string, IfaceState> prev_;
  std::optional<uint64_t> prev_tcp_retrans_;
};

}  // namespace agent_core::collectors
