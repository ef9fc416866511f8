#pragma once
// A set of IP addresses and CIDR blocks, IPv4 and IPv6, such as the
// proxies whose X-Forwarded-For the panel believes. An IPv4 address mapped
// into IPv6 (::ffff:a.b.c.d) counts as the IPv4 address.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

namespace velmora {

class AddressRanges {
 public:
  AddressRanges() = default;

  // Entries separated by commas or white space: "127.0.0.1", "10.0.0.0/8",
  // "::1", "fd00::/8". Throws std::invalid_argument naming the first entry
  // that is neither an address nor a block.
  static AddressRanges parse(std::string_view text);

  bool contains(const boost::asio::ip::address& address) const;
  // False for text that is not an address.
  bool contains(std::string_view address) const;
  bool empty() const { return v4_.empty() && v6_.empty(); }

 private:
  std::vector<boost::asio::ip::network_v4> v4_;
  std::vector<boost::asio::ip::network_v6> v6_;
};

// `text` as an address (IPv4-mapped IPv6 turned into IPv4), or nothing.
std::optional<boost::asio::ip::address> parse_address(std::string_view text);

// The network a client is counted by, as text: an IPv4 address alone, an
// IPv6 address by its /64 ("2001:db8:1:2::/64": one subscriber is usually
// given a whole /64 and can pick any address in it). Text that is not an
// address is its own key.
std::string network_key(std::string_view address);

}  // namespace velmora
