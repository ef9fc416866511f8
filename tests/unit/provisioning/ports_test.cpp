// Reading what the port commands print on a relay server.
#include <gtest/gtest.h>

#include "provisioning/ports.hpp"

namespace velmora {
namespace {

TEST(UsedPorts, OnePortALineAscendingAndDistinct) {
  // The ss pipeline's output on a relay with sshd, Xray, a resolver and nginx.
  EXPECT_EQ(parse_used_ports("22\n53\n80\n443\n631\n2053\n8443\n10085\n10092\n31443\n"),
            (std::vector<int>{22, 53, 80, 443, 631, 2053, 8443, 10085, 10092, 31443}));
  EXPECT_EQ(parse_used_ports(" 8443\t\r\n443\n443\n00022\n"), (std::vector<int>{22, 443, 8443}));
  EXPECT_EQ(parse_used_ports("State\n*\n4.3\n-1\n123456\n\n"), std::vector<int>{});
  EXPECT_EQ(parse_used_ports(""), std::vector<int>{});
}

TEST(UsedPorts, OnlyTcpPortNumbersCount) {
  // Five digits are not always a port: 0 and what lies past 65535 are none.
  EXPECT_EQ(parse_used_ports("0\n1\n65535\n65536\n99999\n00000\n"), (std::vector<int>{1, 65535}));
}

}  // namespace
}  // namespace velmora
