#include <gtest/gtest.h>

#include "collectors/network.hpp"
#include "metrics.hpp"
#include "runtime/blocking.hpp"
#include "state.hpp"
#include "support/collect_once.hpp"
#include "support/fixture_tree.hpp"

namespace agent_core::collectors {
namespace {

using korven_test::collect_once;
using korven_test::gathered_value;

const std::string kFixtures = std::string(KORVEN_FIXTURES_DIR) + "/network";
constexpr const char* kHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
    "fifo "
    "colls carrier compressed\n";

struct NetRig {
  korven_test::FixtureTree tree;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  MetricsRegistry registry = MetricsRegistry::create().value();
  StatusState status = StatusState::create(std::make_shared<std::atomic<bool>>(true));
  runtime::BlockingPool pool{1};

  CollectorEnv env() {
    CollectorEnv e;
    e.paths = sys::HostPaths{tree.path("proc"), tree.path("sys")};
    e.clock = clock;
    e.blocking = &pool;
    return e;
  }
  std::optional<double> iface(std::string_view family, const std::string& name) {
    return gathered_value(registry, family, {{"iface", name}});
  }
};

TEST(NetworkCollector, ThreeReadingsOfCountersFlagsAndThePrimaryInterface) {
  NetRig rig;
  rig.tree.copy_from(kFixtures + "/reading1");
  NetworkCollector collector(rig.status, rig.env());
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());

  // First reading: totals since boot, the busiest non-loopback interface since boot as the
  // primary, no rates, and the drop flag of an interface that ever dropped.
  EXPECT_EQ(rig.iface("korven_network_rx_bytes_total", "eth0"), 5000.0);
  EXPECT_EQ(rig.iface("korven_network_tx_bytes_total", "eth1"), 900.0);  // "eth1:100" has no space
  EXPECT_EQ(rig.iface("korven_network_rx_errors_total", "eth0"), 1.0);
  EXPECT_EQ(rig.iface("korven_network_rx_packets_total", "eth0"), 50.0);
  EXPECT_EQ(rig.iface("korven_network_rx_dropped_total", "eth0"), 2.0);
  EXPECT_EQ(rig.iface("korven_network_tx_dropped_total", "eth0"), 0.0);
  EXPECT_EQ(rig.iface("korven_network_degradation_drops", "eth0"), 1.0);
  EXPECT_EQ(rig.iface("korven_network_degradation_drops", "eth1"), 0.0);
  auto snap = rig.status.snapshot();
  EXPECT_EQ(snap.primary_nic, "eth0");
  EXPECT_EQ(snap.net_rx_bytes_per_sec, std::nullopt);
  EXPECT_EQ(snap.net_tx_bytes_per_sec, std::nullopt);
  EXPECT_EQ(snap.net_drops_per_sec, std::nullopt);
  EXPECT_TRUE(rig.status.network_degraded().load());
  // Retransmissions need two readings.
  EXPECT_EQ(gathered_value(rig.registry, "korven_network_tcp_retrans_total"), 0.0);

  // 5 s later: lo moved the most but is never the primary; eth1 received 1,000,000 bytes and
  // dropped 3 + 2 packets; retransmissions grew from 100 to 105 (MPTcpExt's value is not TCP's).
  rig.clock->advance_ms(5000);
  rig.tree.copy_from(kFixtures + "/reading2");
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  snap = rig.status.snapshot();
  EXPECT_EQ(snap.primary_nic, "eth1");
  EXPECT_EQ(snap.net_rx_bytes_per_sec, 200000.0);
  EXPECT_EQ(snap.net_tx_bytes_per_sec, 0.0);
  EXPECT_EQ(snap.net_drops_per_sec, 1.0);
  EXPECT_EQ(rig.iface("korven_network_degradation_drops", "eth1"), 1.0);
  EXPECT_EQ(rig.iface("korven_network_degradation_drops", "eth0"), 0.0);
  EXPECT_EQ(rig.iface("korven_network_rx_bytes_total", "lo"), 1001000.0);
  EXPECT_EQ(rig.iface("korven_network_tx_packets_total", "eth1"), 19.0);
  EXPECT_EQ(gathered_value(rig.registry, "korven_network_tcp_retrans_total"), 5.0);
  EXPECT_EQ(gathered_value(rig.registry, "korven_network_degradation_retrans"), 1.0);
  EXPECT_TRUE(rig.status.network_degraded().load());

  // Nothing moves: no primary, every flag 0, the node no longer degraded.
  rig.clock->advance_ms(5000);
  rig.tree.copy_from(kFixtures + "/reading3");
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  snap = rig.status.snapshot();
  EXPECT_EQ(snap.primary_nic, std::nullopt);
  EXPECT_EQ(snap.net_rx_bytes_per_sec, std::nullopt);
  EXPECT_EQ(rig.iface("korven_network_degradation_drops", "eth1"), 0.0);
  EXPECT_EQ(gathered_value(rig.registry, "korven_network_tcp_retrans_total"), 5.0);
  EXPECT_EQ(gathered_value(rig.registry, "korven_network_degradation_retrans"), 0.0);
  EXPECT_FALSE(rig.status.network_degraded().load());
}

std::string dev_file(const std::vector<std::pair<std::string, uint64_t>>& rx_bytes) {
  std::string text = kHeader;
  for (const auto& [name, rx] : rx_bytes) {
    text += name + ": " + std::to_string(rx) + " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
  }
  return text;
}

TEST(NetworkCollector, PrimaryChoiceAndTies) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint64_t>> growth;  // received bytes in the interval
    std::optional<std::string> primary;
  };
  const Case cases[] = {
      {"most traffic wins, loopback never", {{"lo", 900}, {"eth0", 500}, {"eth1", 700}}, "eth1"},
      {"a tie keeps the interface met first", {{"eth1", 700}, {"eth0", 700}}, "eth1"},
      {"no traffic, no primary", {{"lo", 900}, {"eth0", 0}}, std::nullopt},
  };
  for (const auto& c : cases) {
    NetRig rig;
    std::vector<std::pair<std::string, uint64_t>> zero;
    for (const auto& [name, rx] : c.growth) zero.emplace_back(name, 1000);
    rig.tree.write("proc/net/dev", dev_file(zero));
    NetworkCollector collector(rig.status, rig.env());
    ASSERT_TRUE(collect_once(collector, rig.registry).ok());
    std::vector<std::pair<std::string, uint64_t>> grown;
    for (const auto& [name, rx] : c.growth) grown.emplace_back(name, 1000 + rx);
    rig.tree.write("proc/net/dev", dev_file(grown));
    rig.clock->advance_ms(2000);
    ASSERT_TRUE(collect_once(collector, rig.registry).ok());
    EXPECT_EQ(rig.status.snapshot().primary_nic, c.primary) << c.name;
  }
}

TEST(NetworkCollector, UnreadableFilesKeepWhatWasCounted) {
  NetRig rig;
  rig.tree.copy_from(kFixtures + "/reading1");
  NetworkCollector collector(rig.status, rig.env());
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  rig.tree.remove("proc/net");
  rig.clock->advance_ms(5000);
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  EXPECT_EQ(rig.iface("korven_network_rx_bytes_total", "eth0"), 5000.0);
  // The kept drop flag still decides the drop part of the verdict.
  EXPECT_EQ(rig.iface("korven_network_degradation_drops", "eth0"), 1.0);
  EXPECT_TRUE(rig.status.network_degraded().load());
  EXPECT_EQ(rig.status.snapshot().primary_nic, std::nullopt);

  // Retransmissions are compared with the last valid reading, across the gap.
  rig.tree.copy_from(kFixtures + "/reading2");
  rig.clock->advance_ms(5000);
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  EXPECT_EQ(gathered_value(rig.registry, "korven_network_tcp_retrans_total"), 5.0);
}

}  // namespace
}  // namespace agent_core::collectors
