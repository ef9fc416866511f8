#pragma once
// What the panel runs on a relay server to read, reset and diagnose a node's
// traffic counters. Templates rendered with render_script(); the only values
// put in are the node id, its statistics port and names derived from them.
//
// Every node on a server has its own statistics port (see
// provisioning/xray_config.hpp: kDefaultStatsPort, stats_port_of), so each
// script takes the node's port; with 10085 the texts are the usual ones.
// The stop command is node_scripts::stop_command.
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::traffic_scripts {

// The counters of the inbound "vless-in". Prints exactly one line and always
// exits 0:
//   "<up> <down> OK"                 counters read; 0 for one that was not
//   "0 0 ERROR:xray_not_found"       no executable Xray
//   "0 0 ERROR:service_not_running"  xray-node-<id> is not active
//   "0 0 ERROR:api_not_listening"    nothing listens on the statistics port
// See traffic_rules.hpp for reading that line.
std::string stats_script(std::int64_t node_id, int stats_port);

// The per-user counters of the given subscribers of the node (their
// e-mails "sub_<id>@node_<node id>"), read like the node's. Prints one
// "0 0 ERROR:<kind>" line as above, or one line "<subscriber id> <up> <down>"
// per subscriber (0 for a counter that was not read, e.g. a user who has
// not connected since Xray started) and a last line "OK". Always exits 0.
std::string subscriber_stats_script(std::int64_t node_id, int stats_port,
                                    const std::vector<std::int64_t>& subscriber_ids);

// Asks /usr/local/bin/xray to reset the counters and prints "ok", whatever
// Xray answered: its outcome is not looked at.
std::string reset_script(int stats_port);

// A report for the operator: the Xray found, the service state, the
// statistics port, the configuration file, both counters and the list of
// counters, each in a section that ends with an empty line. Not parsed.
std::string diagnosis_script(std::int64_t node_id, int stats_port);

}  // namespace velmora::traffic_scripts
