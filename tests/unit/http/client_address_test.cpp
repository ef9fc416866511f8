// Whom a request comes from, given the proxies the panel trusts.
#include <gtest/gtest.h>

#include "core/address_ranges.hpp"
#include "http/client_address.hpp"

namespace velmora {
namespace {

TEST(ClientAddress, TheRightMostHopThatIsNoTrustedProxy) {
  const AddressRanges trusted = AddressRanges::parse("127.0.0.0/8, ::1 10.1.0.0/16,fd00::/8");
  struct Case {
    const char* peer;
    std::vector<const char*> forwarded;  // one X-Forwarded-For header each
    const char* client;
  };
  const Case cases[] = {
      {"203.0.113.5", {}, "203.0.113.5"},
      {"203.0.113.5", {"198.51.100.1"}, "203.0.113.5"},          // an untrusted peer speaks for itself
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      {"127.0.0.1", {"6.6.6.6, 198.51.100.1"}, "198.51.100.1"},  // the client's own entry is ignored
      {"127.0.0.1", {"198.51.100.1, 10.1.2.3"}, "198.51.100.1"}, // a chain of trusted proxies
      {"127.0.0.1", {"6.6.6.6", "198.51.100.1 , 10.1.2.3"}, "198.51.100.1"},  // headers in order
      {"127.0.0.1", {"10.1.2.3, 127.0.0.9"}, "10.1.2.3"},        // all trusted: the left-most
      {"127.0.0.1", {"garbage, 198.51.100.1"}, "198.51.100.1"},
      {"127.0.0.1", {"198.51.100.1, garbage"}, "127.0.0.1"},     // nothing vouched for past it
      {"127.0.0.1", {""}, "127.0.0.1"},
      {"::1", {"2001:db8::7"}, "2001:db8::7"},
      {"::ffff:127.0.0.1", {"198.51.100.1"}, "198.51.100.1"},     // IPv4 seen through IPv6
      {"127.0.0.1", {"::ffff:198.51.100.1"}, "198.51.100.1"},
      {"fd00::5", {"2001:db8::7, fd12::1"}, "2001:db8::7"},
      {"10.2.0.1", {"198.51.100.1"}, "10.2.0.1"},                // outside 10.1.0.0/16
  };
  for (const Case& c : cases) {
    http::HeaderList headers = {{"Host", "x"}};
    for (const char* value : c.forwarded) headers.emplace_back("x-forwarded-for", value);
    EXPECT_EQ(http::client_address(c.peer, headers, trusted), c.client) << c.peer;
  }
}

TEST(ClientAddress, RangesParseAddressesAndBlocks) {
  const AddressRanges r = AddressRanges::parse(" 192.168.1.7 ,10.0.0.1/8\n2001:db8::/32 ");
  EXPECT_TRUE(r.contains("192.168.1.7"));
  EXPECT_FALSE(r.contains("192.168.1.8"));
  EXPECT_TRUE(r.contains("10.255.0.1")) << "host bits in a block are ignored";
  EXPECT_TRUE(r.contains("2001:db8:1::1"));
  EXPECT_FALSE(r.contains("2001:db9::1"));
  EXPECT_FALSE(r.contains("not an address"));
  EXPECT_TRUE(AddressRanges::parse("").empty());
  EXPECT_TRUE(AddressRanges::parse("0.0.0.0/0").contains("8.8.8.8"));
  for (const char* bad : {"localhost", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "1.2.3.4/-1", "::/129"})
    EXPECT_THROW(AddressRanges::parse(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace velmora
