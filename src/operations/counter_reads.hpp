#pragma once
// Reading nodes' traffic counters from their relay server and storing them:
// one run per server and operation (traffic_scripts::server_stats_script),
// each node's inbound counters and its enabled subscribers' counters from
// the same statistics query, each carried across Xray restarts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "config/settings.hpp"
#include "core/async.hpp"
#include "operations/fleet.hpp"
#include "operations/relay_access.hpp"
#include "operations/server_link.hpp"
#include "storage/database.hpp"
#include "storage/models/node.hpp"
#include "traffic/traffic_rules.hpp"

namespace velmora::operations {

struct CounterRead {
  // The node's counters were stored (an "ERROR:" reply is stored as a read
  // of zeros, which changes no counter).
  bool node = false;
  // Its enabled subscribers at the time of the read, and how many of them
  // were stored; all of them or none, unless rows went meanwhile.
  std::int64_t subscribers = 0;
  std::int64_t subscribers_stored = 0;
  bool subscribers_read() const { return subscribers_stored == subscribers; }
};

// Reads `nodes`, all on the server of `link`, with one run, and stores
// what was read; one result per node, in order. A read that fails changes
// nothing on its node and its subscribers. Never throws: a failure to
// store is the node's failed read, with the console line
// "同步节点 <id> 流量失败: <why>" and an event.
awaitable<std::vector<CounterRead>> read_and_store_counters(Database& db, ServerLink& link, const Settings& settings,
                                                            std::ostream& console, const std::vector<Node>& nodes);

// read_and_store_counters over `nodes` of any servers: one run per server,
// at most `parallelism` servers at once; nothing for a node whose server
// row is missing. Results in node order.
awaitable<std::vector<std::optional<CounterRead>>> read_fleet_counters(Database& db, RelayAccess& relay,
                                                                       std::ostream& console, FleetScope& scope,
                                                                       const std::vector<Node>& nodes,
                                                                       std::size_t parallelism);

// The raw counters of one node's Xray as read now (nothing stored);
// nothing when the read failed.
awaitable<std::optional<traffic_rules::NodeReading>> read_node_counters(ServerLink& link, const Settings& settings,
                                                                        const Node& node);

}  // namespace velmora::operations
