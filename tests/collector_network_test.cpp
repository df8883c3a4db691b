/*
 * Checks the network collector over fixture trees of /proc/net files. Each test builds a scratch
 * host, copies or writes dev, netstat and snmp contents, advances the fake clock and collects
 * again with the same collector. The first reading gives counters since boot and drop flags. Later
 * readings give per-second rates, a primary interface chosen by its growth, TCP retransmission
 * growth and the degraded verdict in the status. Unreadable or invalid inputs keep the last
 * counted values and references.
 */
#include <gtest/gtest.h>

#include "collectors/network.hpp"
#include "metrics/registry.hpp"
#include "runtime/blocking.hpp"
#include "status/state.hpp"
#include "support/collect_once.hpp"
#include "support/fixture_tree.hpp"
#include "support/net_dev_text.hpp"
#include "support/scratch_host.hpp"

namespace agent_core::collectors {
namespace {

using korven_test::collect_once;
using korven_test::gathered_value;

// Built from the KORVEN_FIXTURES_DIR compile definition.
const std::string kFixtures = std::string(KORVEN_FIXTURES_DIR) + "/network";
struct NetRig : korven_test::ScratchHost {
  // One blocking thread, handed to every collector this rig builds through env().
  runtime::BlockingPool pool{1};

  CollectorEnv env() {
    CollectorEnv e = host_env();
    e.blocking = &pool;
    return e;
  }
  // Returns the optional unwrapped-free, so a missing series compares equal to nullopt.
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
  // Rates divide the interval's growth by its 5 s: 1,000,000 bytes / 5 = 200000 B/s, and (3 + 2)
  // drops / 5 = 1.0 per second.
  EXPECT_EQ(snap.net_rx_bytes_per_sec, 200000.0);
  EXPECT_EQ(snap.net_tx_bytes_per_sec, 0.0);
  EXPECT_EQ(snap.net_drops_per_sec, 1.0);
  EXPECT_EQ(rig.iface("korven_network_degradation_drops", "eth1"), 1.0);
  EXPECT_EQ(rig.iface("korven_network_degradation_drops", "eth0"), 0.0);
  EXPECT_EQ(rig.iface("korven_network_rx_bytes_total", "lo"), 1001000.0);
  EXPECT_EQ(rig.iface("korven_network_tx_packets_total", "eth1"), 19.0);
  // 105 − 100 = 5 retransmissions, and any growth sets the retransmission flag.
  EXPECT_EQ(gathered_value(rig.registry, "korven_network_tcp_retrans_total"), 5.0);
  EXPECT_EQ(gathered_value(rig.registry, "korven_network_degradation_retrans"), 1.0);
  EXPECT_TRUE(rig.status.network_degraded().load());

  // Nothing moves: no primary, every flag 0, the node no longer degraded.
  rig.clock->advance_ms(5000);
  rig.tree.copy_from(kFixtures + "/reading3");
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  snap = rig.status.snapshot();
  // With no interface moving there is no primary, and the rate is absent along with it.
  EXPECT_EQ(snap.primary_nic, std::nullopt);
  EXPECT_EQ(snap.net_rx_bytes_per_sec, std::nullopt);
  EXPECT_EQ(rig.iface("korven_network_degradation_drops", "eth1"), 0.0);
  EXPECT_EQ(gathered_value(rig.registry, "korven_network_tcp_retrans_total"), 5.0);
  EXPECT_EQ(gathered_value(rig.registry, "korven_network_degradation_retrans"), 0.0);
  EXPECT_FALSE(rig.status.network_degraded().load());
}

// Each line puts the received bytes first, then 15 zero counters, so only received bytes differ
// between readings.
std::string dev_file(const std::vector<std::pair<std::string, uint64_t>>& rx_bytes) {
  std::string text = korven_test::kNetDevHeader;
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
  // Every interface starts at 1000 bytes, then grows by its case figure over 2 s, so only the
  // interval's growth decides. In the tie, eth1 wins because it is listed first. In the last case,
  // lo's 900 is ignored and eth0's 0 gives no primary.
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
  // Removing the directory makes dev, netstat and snmp all missing, yet the collection must still
  // succeed.
  rig.tree.remove("proc/net");
  rig.clock->advance_ms(5000);
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  EXPECT_EQ(rig.iface("korven_network_rx_bytes_total", "eth0"), 5000.0);
  // The kept drop flag still decides the drop part of the verdict; the summary is kept too.
  EXPECT_EQ(rig.iface("korven_network_degradation_drops", "eth0"), 1.0);
  EXPECT_TRUE(rig.status.network_degraded().load());
  EXPECT_EQ(rig.status.snapshot().primary_nic, std::optional<std::string>("eth0"));

  // Retransmissions are compared with the last valid reading, across the gap.
  rig.tree.copy_from(kFixtures + "/reading2");
  rig.clock->advance_ms(5000);
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  // The 5 is reading2's 105 against reading1's 100. The failed reading in between moved no
  // reference.
  EXPECT_EQ(gathered_value(rig.registry, "korven_network_tcp_retrans_total"), 5.0);
}

TEST(NetworkCollector, RetransmissionsFromSnmpWhereNetstatDoesNotNameThem) {
  // A current kernel's layout: TcpExt has other retransmission figures but not TCPSegRetrans.
  NetRig rig;
  rig.tree.copy_from(kFixtures + "/reading3");
  // Copied after reading3, so the snmp file is present alongside reading3's netstat, which has no
  // TCPSegRetrans.
  rig.tree.copy_from(kFixtures + "/snmp-reading1");
  NetworkCollector collector(rig.status, rig.env());
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  EXPECT_EQ(gathered_value(rig.registry, "korven_network_tcp_retrans_total"), 0.0);

  rig.clock->advance_ms(5000);
  rig.tree.copy_from(kFixtures + "/snmp-reading2");
  ASSERT_TRUE(collect_once(collector, rig.registry).ok());
  // The 6 is snmp's growth between the two readings, since netstat names no TCPSegRetrans.
  EXPECT_EQ(gathered_value(rig.registry, "korven_network_tcp_retrans_total"), 6.0);
  EXPECT_EQ(gathered_value(rig.registry, "korven_network_degradation_retrans"), 1.0);
  // No interface dropped in the interval: the flag is the retransmissions' alone.
  EXPECT_EQ(rig.iface("korven_network_degradation_drops", "eth1"), 0.0);
  EXPECT_TRUE(rig.status.network_degraded().load());
}

TEST(NetworkCollector, RetransmissionSourceAndItsFailures) {
  // Each reading writes netstat and snmp (nullopt: the file is absent).
  struct Reading {
    std::optional<std::string> netstat;
    std::optional<std::string> snmp;
  };
  // A TcpExt header line naming TCPSegRetrans, followed by its value line.
  auto seg = [](const char* v) {
    return std::string("TcpExt: TCPSegRetrans\nTcpExt: ") + v + "\n";
  };
  auto segs = [](const char* v) { return std::string("Tcp: RetransSegs\nTcp: ") + v + "\n"; };
  // A TcpExt section without TCPSegRetrans, which makes the collector fall back to snmp.
  const std::string other = "TcpExt: TCPSynRetrans\nTcpExt: 1\n";
  struct Case {
    const char* name;
    std::vector<Reading> readings;
    double total;
    double gauge;
  };
  // Traces for the cases. Netstat gives 12 − 10 = 2 and snmp's 400 is ignored. Snmp alone gives 8
  // − 5 = 3. Going back from 5 to 2 adds 0 and makes 2 the reference, then 4 adds 2. An invalid
  // netstat value keeps 10, so 13 − 10 = 3. An invalid snmp value of −1 keeps 5, so 9 − 5 = 4. The
  // gauge is 1 when the last interval grew.
  const Case cases[] = {
      {"netstat's name wins over snmp",
       {{seg("10"), segs("500")}, {seg("12"), segs("900")}},
       2,
       1.0},
      {"no netstat file: snmp", {{std::nullopt, segs("5")}, {std::nullopt, segs("8")}}, 3, 1.0},
      {"snmp without growth", {{other, segs("5")}, {other, segs("5")}}, 0, 0.0},
      {"snmp going back adds nothing",
       {{other, segs("5")}, {other, segs("2")}, {other, segs("4")}},
       2,
       1.0},
      // An invalid value under the name keeps the reference; snmp is not read instead.
      {"netstat's invalid value is not replaced by snmp",
       {{seg("10"), segs("500")}, {seg("x"), segs("900")}, {seg("13"), segs("901")}},
       3,
       1.0},
      {"invalid in snmp keeps the reference",
       {{other, segs("5")}, {other, segs("-1")}, {other, segs("9")}},
       4,
       1.0},
      {"neither file", {{std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}}, 0, 0.0},
  };
  for (const auto& c : cases) {
    NetRig rig;
    // A constant dev file, so no interface drops and only retransmissions can set the flag.
    rig.tree.write("proc/net/dev", dev_file({{"eth0", 100}}));
    NetworkCollector collector(rig.status, rig.env());
    for (const auto& r : c.readings) {
      // Both files are removed before each reading, so an absent entry is truly missing rather
      // than left over from the previous reading.
      rig.tree.remove("proc/net/netstat");
      rig.tree.remove("proc/net/snmp");
      if (r.netstat) rig.tree.write("proc/net/netstat", *r.netstat);
      if (r.snmp) rig.tree.write("proc/net/snmp", *r.snmp);
      // The clock advances before every reading, the first included.
      rig.clock->advance_ms(1000);
      ASSERT_TRUE(collect_once(collector, rig.registry).ok()) << c.name;
    }
    EXPECT_EQ(gathered_value(rig.registry, "korven_network_tcp_retrans_total"), c.total) << c.name;
    EXPECT_EQ(gathered_value(rig.registry, "korven_network_degradation_retrans"), c.gauge)
        << c.name;
  }
}

}  // namespace
}  // namespace agent_core::collectors
