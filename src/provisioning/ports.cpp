/*
 * Reads port numbers from command output and picks unused ports, with the sorted result of
 * parse_used_ports() as the form choose_free_port() needs.
 */
#include "provisioning/ports.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

namespace velmora {
std::vector<int> parse_used_ports(std::string_view out) {
  std::set<int> ports;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    auto b = line.find_first_not_of(" \t\r");
    auto e = line.find_last_not_of(" \t\r");
    if (b == std::string_view::npos) continue;
    line = line.substr(b, e - b + 1);
    // The length limit comes before stoi(), so the largest value it can see is 99999, which fits
    // an int.
    if (line.size() > 5 || !std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    // Five digits are not always a port: 0 and numbers past 65535 are none.
    const int port = std::stoi(std::string(line));
    if (port >= 1 && port <= 65535) ports.insert(port);
  }
  // The set makes the result ascending and free of duplicates.
  return {ports.begin(), ports.end()};
}

// Searches linearly, so `taken` may be in any order.
int choose_stats_port(const std::vector<int>& taken) {
  constexpr int kFirst = 10085;
  for (int p = kFirst; p < 65536; ++p)
    if (std::find(taken.begin(), taken.end(), p) == taken.end()) return p;
  return kFirst;  // every port taken: nothing better to offer
}

std::optional<int> choose_free_port(const std::vector<int>& used, int preferred) {
  // Binary search needs `used` in ascending order; an unsorted list could make a used port look
  // free.
  auto is_used = [&](int p) { return std::binary_search(used.begin(), used.end(), p); };
  if (!is_used(preferred)) return preferred;
  for (int p : kPreferredPorts)
    if (!is_used(p)) return p;
  // The end of the range is exclusive: kPortRangeEnd itself is not tried here.
  for (int p = kPortRangeStart; p < kPortRangeEnd; ++p)
    if (!is_used(p)) return p;
  return std::nullopt;
}

}  // namespace velmora
