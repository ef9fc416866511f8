#include "http/client_address.hpp"

#include <vector>

#include <boost/beast/core/string.hpp>

namespace velmora::http {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The hops of every X-Forwarded-For header, in the order they were added.
std::vector<std::string_view> forwarded_hops(const HeaderList& headers) {
  std::vector<std::string_view> hops;
  for (const auto& [name, value] : headers) {
    if (!boost::beast::iequals(name, "X-Forwarded-For")) continue;
    std::string_view rest = value;
    for (;;) {
      const auto comma = rest.find(',');
      hops.push_back(trimmed(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return hops;
}

}  // namespace

std::string client_address(const std::string& peer, const HeaderList& headers, const AddressRanges& trusted) {
  if (!trusted.contains(peer)) return peer;
  std::string client = peer;
  const std::vector<std::string_view> hops = forwarded_hops(headers);
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    const auto address = parse_address(*it);
    // What is not an address was not written by a proxy we trust: the last
    // hop we could vouch for stands.
    if (!address) break;
    client = address->to_string();
    if (!trusted.contains(*address)) break;
  }
  return client;
}

}  // namespace velmora::http
