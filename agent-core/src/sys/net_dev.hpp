#pragma once
// "/proc/net/dev": per interface, the 16 counters after "name:" (8 receive, 8 transmit).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent_core::sys {

struct NetDevLine {
  std::string name;  // text before the first ':', white space trimmed, made valid UTF-8
  // Fields after the colon: 0 rx bytes, 1 rx packets, 2 rx errs, 3 rx drop, ...,
  // 8 tx bytes, 9 tx packets, 10 tx errs, 11 tx drop, ... Nothing for an invalid number.
  std::array<std::optional<uint64_t>, 16> fields{};
};

// Skips the two heading lines; a line without ':' or with fewer than 16 fields after it is
// skipped. One entry per name in first-seen order, a later line replacing the values.
std::vector<NetDevLine> parse_net_dev(std::string_view text);

// The packet and drop totals the network collector counts from this file.
struct NetDevVals {
  std::optional<uint64_t> rx_packets;
  std::optional<uint64_t> tx_packets;
  std::optional<uint64_t> rx_drop;
  std::optional<uint64_t> tx_drop;
  bool operator==(const NetDevVals&) const = default;
};

inline NetDevVals net_dev_vals(const NetDevLine& line) {
  return NetDevVals{line.fields[1], line.fields[9], line.fields[3], line.fields[11]};
}

// The byte and error totals of one interface.
struct NetIfaceTotals {
  std::string name;
  std::optional<uint64_t> rx_bytes;
  std::optional<uint64_t> tx_bytes;
  std::optional<uint64_t> rx_errors;
};

inline NetIfaceTotals net_iface_totals(const NetDevLine& line) {
  return NetIfaceTotals{line.name, line.fields[0], line.fields[8], line.fields[2]};
}

}  // namespace agent_core::sys
