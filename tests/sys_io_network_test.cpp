/*
 * Tests for the /proc/net/dev parser and for the two parsers of the TCP retransmission count in
 * netstat and snmp. parse_net_dev skips the two heading lines and reads each data line by position
 * after the colon. It keeps one entry per interface name. net_dev_vals and net_iface_totals then
 * pick single figures out of an entry. The retransmission parsers return a PairedFigure, which
 * tells whether the name was found apart from whether its value could be read.
 */
#include <gtest/gtest.h>

#include "support/net_dev_text.hpp"
#include "sys/net_dev.hpp"
#include "sys/netstat.hpp"

namespace agent_core::sys {
namespace {

// net_dev_vals picks the 2nd, 10th, 4th and 12th values after the colon. For the replacing lo line
// that is 10, 10, 1 and 2. net_iface_totals uses the 1st, 9th and 3rd values. A line needs 16
// values; any more are ignored.
TEST(NetDev, LinesAreReadByPositionAfterTheColon) {
  std::string text = std::string(korven_test::kNetDevHeader) +
                     "    lo: 900 9 0 0 0 0 0 0 900 9 0 0 0 0 0 0\n"
                     // No space after the colon, as the kernel prints long counters.
                     "  eth0:1234567890 20 3 4 0 0 0 0 555 60 0 7 0 0 0 0\r\n"
                     // 15 fields after the colon: skipped.
                     "  eth1: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n"
                     // No colon at all: skipped.
                     "  eth2 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
                     // Invalid numbers are no values; extra fields ignored.
                     "wlan0: x 5 -1 6 0 0 0 0 + 8 0 9 0 0 0 0 17\n"
                     // A later line for the same name replaces the values.
                     "    lo: 901 10 0 1 0 0 0 0 901 10 0 2 0 0 0 0\n";
  // lo keeps its first place in the table although its later line replaced its values.
  auto table = parse_net_dev(text);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].name, "lo");
  EXPECT_EQ(net_dev_vals(table[0]), (NetDevVals{10, 10, 1, 2}));
  EXPECT_EQ(table[1].name, "eth0");
  EXPECT_EQ(net_dev_vals(table[1]), (NetDevVals{20, 60, 4, 7}));
  auto totals = net_iface_totals(table[1]);
  EXPECT_EQ(totals.rx_bytes, 1234567890u);
  EXPECT_EQ(totals.tx_bytes, 555u);
  EXPECT_EQ(totals.rx_errors, 3u);
  EXPECT_EQ(table[2].name, "wlan0");
  EXPECT_EQ(net_dev_vals(table[2]), (NetDevVals{5, 8, 6, 9}));
  // For wlan0 the 1st value "x", the 3rd "-1" and the 9th, a lone "+", are not numbers, so all
  // three totals read as nothing.
  EXPECT_EQ(net_iface_totals(table[2]).rx_bytes, std::nullopt);
  EXPECT_EQ(net_iface_totals(table[2]).rx_errors, std::nullopt);
  EXPECT_EQ(net_iface_totals(table[2]).tx_bytes, std::nullopt);
}

// The first two lines are skipped whatever they contain.
TEST(NetDev, TheTwoHeadingLinesAreNeverData) {
  // Even heading lines that look like data are skipped, and a file of headings alone is empty.
  auto table = parse_net_dev(
      "a: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
      "b: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n");
  EXPECT_TRUE(table.empty());
  EXPECT_TRUE(parse_net_dev(korven_test::kNetDevHeader).empty());
  EXPECT_TRUE(parse_net_dev("").empty());
}

TEST(TcpRetransmissions, NetstatAndSnmpLinePairs) {
  // "absent" means the name was not found or no values line followed. "named_invalid" means the
  // name was found but its value is missing or not a number.
  const PairedFigure absent{};
  const PairedFigure named_invalid{.named = true};
  auto named = [](uint64_t v) { return PairedFigure{.named = true, .value = v}; };
  using Parser = PairedFigure (*)(std::string_view);
  // Both parsers share one signature, so a single table of cases can cover them both.
  const Parser netstat = parse_tcp_seg_retrans;
  const Parser snmp = parse_tcp_retrans_segs;
  struct Case {
    const char* name;
    Parser parse;
    const char* text;
    PairedFigure expected;
  };
  // Names and values come in pairs of lines with the same prefix, and a figure's position among
  // the names picks its value. Lines under 7 bytes are skipped, and so is a MPTcpExt prefix. Only
  // the first two TcpExt lines are read. For snmp, "Tcp:" is told apart from "TcpExt:", and only
  // the figure asked for has to be valid.
  const Case cases[] = {
      {"names and values lines", netstat,
       "TcpExt: SyncookiesSent TCPSegRetrans TCPOther\nTcpExt: 0 105 7\n"
       "IpExt: InOctets\nIpExt: 1\n",
       named(105)},
      {"MPTcpExt lines come first and are not TCP's", netstat,
       "MPTcpExt: TCPSegRetrans\nMPTcpExt: 999\n"
       "TcpExt: A TCPSegRetrans\nIpExt: X\nTcpExt: 1 42\n",
       named(42)},
      {"lines shorter than 7 bytes are skipped", netstat,
       "TcpExt\nTcpExt: TCPSegRetrans\nTcpEx\nTcpExt: 5\n", named(5)},
      {"no values line", netstat, "TcpExt: TCPSegRetrans\n", absent},
      {"name missing, as on current kernels", netstat,
       "TcpExt: TCPLostRetransmit TCPFastRetrans TCPSynRetrans\nTcpExt: 1 2 3\n", absent},
      {"values line too short", netstat, "TcpExt: A TCPSegRetrans\nTcpExt: 1\n", named_invalid},
      {"invalid value", netstat, "TcpExt: A TCPSegRetrans\nTcpExt: 1 -3\n", named_invalid},
      {"first matching name wins", netstat, "TcpExt: TCPSegRetrans TCPSegRetrans\nTcpExt: 3 4\n",
       named(3)},
      {"third TcpExt line is not read", netstat, "TcpExt: TCPSegRetrans\nTcpExt: 8\nTcpExt: 9\n",
       named(8)},
      {"empty file", netstat, "", absent},

      {"the Tcp pair among the others", snmp,
       "Ip: Forwarding RetransSegs\nIp: 2 64\n"
       "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens RetransSegs InErrs\n"
       "Tcp: 1 200 120000 -1 30 46 0\nUdp: InDatagrams\nUdp: 26\n",
       named(46)},
      // MaxConn is -1 on every kernel: only the figure read has to be valid.
      {"another figure's negative value does not matter", snmp,
       "Tcp: MaxConn RetransSegs\nTcp: -1 7\n", named(7)},
      {"TcpExt lines are not the Tcp pair", snmp,
       "TcpExt: RetransSegs\nTcpExt: 99\nTcp: RetransSegs\nTcp: 9\n", named(9)},
      {"snmp: invalid value", snmp, "Tcp: RetransSegs\nTcp: +\n", named_invalid},
      {"snmp: names line alone", snmp, "Tcp: RetransSegs\n", absent},
      {"snmp: name missing", snmp, "Tcp: InSegs OutSegs\nTcp: 1 2\n", absent},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.parse(c.text), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace agent_core::sys
