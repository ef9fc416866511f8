#pragma once
// Which TCP ports a relay server listens on, and which one a new node gets.
#include <optional>
#include <string_view>
#include <vector>


namespace velmora {

// Ports tried, in order, when the requested one is taken; then the range.
inline constexpr int kPreferredPorts[] = {443, 8443, 2053, 2083, 2087, 2096};
inline constexpr int kPortRangeStart = 10000;
inline constexpr int kPortRangeEnd = 60000;  // not included

// The commands that list a server's listening ports, one port a line: ss,
// else (when it fails) netstat. parse_used_ports() reads their output.
inline constexpr const char* kUsedPortsCommand =
    "ss -tlnp | grep LISTEN | awk '{print $4}' | rev | cut -d: -f1 | rev | sort -n | uniq";
inline constexpr const char* kUsedPortsFallbackCommand =
    "netstat -tlnp 2>/dev/null | grep LISTEN | awk '{print $4}' | rev | cut -d: -f1 | rev | sort -n | uniq";
inline constexpr int kUsedPortsLimit = 30;

// The ports of what the port commands print (one port a line, in any order,
// repeats allowed), ascending and distinct. Lines that are not a number of
// at most five digits (surrounding blanks aside) from 1 to 65535 are skipped.
std::vector<int> parse_used_ports(std::string_view out);

// The statistics port of a new node: 10085 when not in `taken` (what the
// server listens on and what other nodes of the server record), else the
// first port from 10086 upwards that is not.
int choose_stats_port(const std::vector<int>& taken);

// `preferred` when free, else the first free preferred port, else the first
// free port of the range; nothing when every candidate is taken.
std::optional<int> choose_free_port(const std::vector<int>& used, int preferred = 443);

}  // namespace velmora
