#pragma once
// What the panel runs on a relay server to read, reset and diagnose nodes'
// traffic counters. Templates rendered with render_script(); the only values
// put in are node ids, statistics ports and names derived from them.
//
// Every node on a server has its own statistics port (see
// provisioning/xray_config.hpp: kDefaultStatsPort, stats_port_of), so each
// script takes the node's port; with 10085 the texts are the usual ones.
// The stop command is node_scripts::stop_command.
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::traffic_scripts {

// One node to read: its id and its statistics port.
struct NodeStatsQuery {
  std::int64_t node_id = 0;
  int stats_port = 0;
};

// The counters of several nodes of one server in one run: per node one
// statistics query (`xray api statsquery`, every counter of that Xray in one
// answer) and one line, in the order given, then a last line "END". Always
// exits 0. A node's line is one of
//   "<id> <up> <down> OK[ <subscriber id>:<up>:<down>]..."
//       the inbound "vless-in"'s counters (0 for one not listed, as Xray
//       leaves out a counter still at zero) and those of the node's users
//       ("sub_<subscriber id>@node_<id>") that Xray listed with a value
//   "<id> 0 0 ERROR:xray_not_found"       no executable Xray
//   "<id> 0 0 ERROR:service_not_running"  xray-node-<id> is not active
//   "<id> 0 0 ERROR:api_not_listening"    nothing listens on its statistics port
// See traffic_rules.hpp (parse_server_stats_reply) for reading them. Per node
// the relay starts one process (the Xray client); the services' states and
// the listening ports are asked once per run.
std::string server_stats_script(const std::vector<NodeStatsQuery>& nodes);

// Asks /usr/local/bin/xray to reset the counters and prints "ok", whatever
// Xray answered: its outcome is not looked at.
std::string reset_script(int stats_port);

// A report for the operator: the Xray found, the service state, the
// statistics port, the configuration file, both counters and the list of
// counters, each in a section that ends with an empty line. Not parsed.
std::string diagnosis_script(std::int64_t node_id, int stats_port);

}  // namespace velmora::traffic_scripts
