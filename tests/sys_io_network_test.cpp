#include <gtest/gtest.h>

#include "sys/net_dev.hpp"
#include "sys/netstat.hpp"

namespace agent_core::sys {
namespace {

constexpr const char* kHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
    "fifo colls carrier compressed\n";

TEST(NetDev, LinesAreReadByPositionAfterTheColon) {
  std::string text = std::string(kHeader) +
                     "    lo: 900 9 0 0 0 0 0 0 900 9 0 0 0 0 0 0\n"
                     // No space after the colon, as the kernel prints long counters.
                     "  eth0:1234567890 20 3 4 0 0 0 0 555 60 0 7 0 0 0 0\r\n"
                     // 15 fields after the colon: skipped.
                     "  eth1: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n"
                     // No colon at all: skipped.
                     "  eth2 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
                     // Invalid numbers read as 0; extra fields ignored.
                     "wlan0: x 5 -1 6 0 0 0 0 + 8 0 9 0 0 0 0 17\n"
                     // A later line for the same name replaces the values.
                     "    lo: 901 10 0 1 0 0 0 0 901 10 0 2 0 0 0 0\n";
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
  EXPECT_EQ(net_iface_totals(table[2]).rx_bytes, 0u);
}

TEST(NetDev, TheTwoHeadingLinesAreNeverData) {
  // Even heading lines that look like data are skipped, and a file of headings alone is empty.
  auto table = parse_net_dev(
      "a: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
      "b: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n");
  EXPECT_TRUE(table.empty());
  EXPECT_TRUE(parse_net_dev(kHeader).empty());
  EXPECT_TRUE(parse_net_dev("").empty());
}

TEST(Netstat, TcpSegRetrans) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<uint64_t> expected;
  };
  const Case cases[] = {
      {"names and values lines",
       "TcpExt: SyncookiesSent TCPSegRetrans TCPOther\nTcpExt: 0 105 7\n"
       "IpExt: InOctets\nIpExt: 1\n",
       105},
      {"MPTcpExt lines come first and are not TCP's",
       "MPTcpExt: TCPSegRetrans\nMPTcpExt: 999\n"
       "TcpExt: A TCPSegRetrans\nIpExt: X\nTcpExt: 1 42\n",
       42},
      {"lines shorter than 7 bytes are skipped",
       "TcpExt\nTcpExt: TCPSegRetrans\nTcpEx\nTcpExt: 5\n", 5},
      {"no values line", "TcpExt: TCPSegRetrans\n", std::nullopt},
      {"name missing", "TcpExt: A B\nTcpExt: 1 2\n", std::nullopt},
      {"values line too short", "TcpExt: A TCPSegRetrans\nTcpExt: 1\n", std::nullopt},
      {"invalid value", "TcpExt: A TCPSegRetrans\nTcpExt: 1 -3\n", std::nullopt},
      {"first matching name wins", "TcpExt: TCPSegRetrans TCPSegRetrans\nTcpExt: 3 4\n", 3},
      {"third TcpExt line is not read", "TcpExt: TCPSegRetrans\nTcpExt: 8\nTcpExt: 9\n", 8},
      {"empty file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_tcp_seg_retrans(c.text), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace agent_core::sys
