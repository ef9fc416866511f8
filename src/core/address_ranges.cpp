/*
 * Turns text into Boost addresses and canonical CIDR blocks, and tests addresses against those
 * blocks. Text goes through parse_address, which reduces IPv4-mapped IPv6 to plain IPv4, so the
 * later choice between v4_ and v6_ sees one form per address. Membership is a linear scan of the
 * list for the address's own family.
 */
#include "core/address_ranges.hpp"

#include <stdexcept>

namespace velmora {
namespace ip = boost::asio::ip;

std::optional<ip::address> parse_address(std::string_view text) {
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

std::string network_key(std::string_view text) {
  const auto address = parse_address(text);
  if (!address) return std::string(text);
  if (address->is_v4()) return address->to_string();
  // canonical() clears the lower 64 bits, so all addresses of one /64 yield the same string.
  return ip::network_v6(address->to_v6(), 64).canonical().to_string();
}

AddressRanges AddressRanges::parse(std::string_view text) {
  AddressRanges out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t end = text.find_first_of(", \t\r\n", i);
    const std::string_view entry = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    i = end == std::string_view::npos ? text.size() : end + 1;
    // The ", " between two entries leaves an empty piece after the comma; it is skipped.
    if (entry.empty()) continue;
    const auto slash = entry.find('/');
    const auto address = parse_address(entry.substr(0, slash));
    if (!address) throw std::invalid_argument(std::string(entry));
    unsigned prefix = address->is_v4() ? 32 : 128;
    if (slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      // Checked before stoul, which would accept a sign or leading space; three digits at most
      // keep it from overflowing.
      if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        throw std::invalid_argument(std::string(entry));
      prefix = static_cast<unsigned>(std::stoul(std::string(digits)));
      if (prefix > (address->is_v4() ? 32u : 128u)) throw std::invalid_argument(std::string(entry));
    }
    // The block that holds the address: host bits set in "10.1.2.3/8" are ignored.
    if (address->is_v4()) {
      out.v4_.push_back(ip::network_v4(address->to_v4(), prefix).canonical());
    } else {
      out.v6_.push_back(ip::network_v6(address->to_v6(), prefix).canonical());
    }
  }
  return out;
}

bool AddressRanges::contains(const ip::address& given) const {
  ip::address a = given;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    // is_subnet_of holds only for a strictly longer prefix, so a /32 entry matches through the
    // equality test alone.
    const ip::network_v4 host(a.to_v4(), 32);
    for (const auto& n : v4_)
      if (host == n || host.is_subnet_of(n)) return true;
    return false;
  }
  const ip::network_v6 host(a.to_v6(), 128);
  for (const auto& n : v6_)
    if (host == n || host.is_subnet_of(n)) return true;
  return false;
}

bool AddressRanges::contains(std::string_view address) const {
  const auto a = parse_address(address);
  return a && contains(*a);
}

}  // namespace velmora
