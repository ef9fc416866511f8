// What a relay server's port command prints (ss, else netstat, cut down to
// the port of each listening socket, one a line) and the port chosen from
// it for a new node. The server's output is not trusted: whatever it
// prints, the list holds real TCP ports, ascending and distinct, each one a
// line of the output, and the port recommended is a free one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "provisioning/ports.hpp"
#include "support/check.hpp"

using velmora::fuzz::shown;

namespace {

std::string_view trimmed(std::string_view line) {
  const auto b = line.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  return line.substr(b, line.find_last_not_of(" \t\r") - b + 1);
}

// The lines of `text` that are a port written plainly, e.g. "443" (also
// "0443": sort -n prints what ss printed, and ss prints no leading zeros,
// but the value is the same).
std::set<int> ports_written(std::string_view text) {
  std::set<int> ports;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.size() > 5) continue;
    int value = 0;
    bool digits = true;
    for (char c : line) {
      if (c < '0' || c > '9') digits = false;
      value = value * 10 + (c - '0');
    }
    if (digits && value >= 1 && value <= 65535) ports.insert(value);
  }
  return ports;
}

std::string render(const std::vector<int>& ports) {
  std::string out;
  for (int p : ports) out += std::to_string(p) + "\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<int> used = velmora::parse_used_ports(text);

  for (std::size_t i = 0; i < used.size(); ++i) {
    FUZZ_CHECK(used[i] >= 1 && used[i] <= 65535, "port " + std::to_string(used[i]) + " from " + shown(text));
    FUZZ_CHECK(i == 0 || used[i - 1] < used[i], "not ascending and distinct: " + shown(text));
  }
  // Exactly the ports the output names, no more and no fewer.
  const std::set<int> expected = ports_written(text);
  FUZZ_CHECK(std::vector<int>(expected.begin(), expected.end()) == used, shown(text));

  // The list read back from its own rendering, and with Windows line ends.
  const std::string again = render(used);
  FUZZ_CHECK(velmora::parse_used_ports(again) == used, shown(text));
  std::string crlf;
  for (int p : used) crlf += " " + std::to_string(p) + "\t\r\n";
  FUZZ_CHECK(velmora::parse_used_ports(crlf) == used, shown(text));

  // The node's port: free, and 443 when 443 is.
  const std::optional<int> port = velmora::choose_free_port(used, 443);
  if (port) {
    FUZZ_CHECK(*port >= 1 && *port <= 65535);
    FUZZ_CHECK(!std::binary_search(used.begin(), used.end(), *port), "port " + std::to_string(*port) + " is taken");
  }
  if (!std::binary_search(used.begin(), used.end(), 443)) FUZZ_CHECK(port == 443);
  FUZZ_CHECK(port.has_value() || used.size() >= static_cast<std::size_t>(velmora::kPortRangeEnd - velmora::kPortRangeStart));

  const int stats = velmora::choose_stats_port(used);
  FUZZ_CHECK(stats >= 10085 && stats <= 65535);
  FUZZ_CHECK(std::find(used.begin(), used.end(), stats) == used.end() || used.size() >= 65535 - 10085 + 1);
  return 0;
}
