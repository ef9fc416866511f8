#pragma once
// Traffic accounting and the fleet operations, each as: the rows as loaded,
// remote work off the event loop, the outcome written onto the rows as they
// are now. Fleet operations open one SSH connection per relay server; reads
// take one run per server (operations/counter_reads.hpp), other work runs
// that server's nodes side by side on the connection; different servers go
// side by side too (at most `parallelism` at once). Their answers read
// exactly as a sequential run's (counts, entries in node order).
//
// A fleet operation given `shared_links` (a part of the interval round)
// uses those connections and leaves them open; otherwise each server's
// connection closes when its part ends.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/progress.hpp"
#include "operations/fleet.hpp"
#include "operations/relay_access.hpp"
#include "operations/subscriber_service.hpp"
#include "remote/ssh_service.hpp"
#include "storage/database.hpp"
#include "storage/models/node.hpp"
#include "storage/models/server.hpp"

namespace velmora::operations {

// Reads the node's counters and those of its enabled subscribers (one
// statistics query) and stores them, carried across Xray restarts; false
// when the node's read failed (the node is then unchanged).
awaitable<bool> sync_node_traffic(Database& db, RelayAccess& relay, std::ostream& console, const Server& server,
                                  const Node& node);
awaitable<bool> sync_node_traffic(Database& db, ServerLink& link, const Settings& settings, std::ostream& console,
                                  const Node& node);

// Before an operation restarts or stops the node's Xray (`what` names it
// for the operator: "重启", "停止", ...): reads and stores the node's counters
// and its subscribers' over `link`, since the process forgets what it
// counted since the last read. Only a running node is read. A failed read
// blocks nothing: it is an event on the node, and its text is given back for
// the operation to pass on.
awaitable<std::optional<std::string>> read_before_restart(Database& db, ServerLink& link, const Settings& settings,
                                                          const Node& node, std::string_view what);

struct SyncCounts {
  std::int64_t success = 0;
  std::int64_t failed = 0;
  std::int64_t skipped = 0;  // no server row
};
// Every running node.
awaitable<SyncCounts> sync_all_nodes_traffic(Database& db, RelayAccess& relay, std::ostream& console,
                                             std::size_t parallelism, FleetLinks* shared_links = nullptr);

// Reads the counters of every enabled subscriber of every running node (one
// run per server, nodes' own counters stored too; see traffic_control.hpp
// for `shared_links`) and stores them, carried across Xray restarts. A
// subscriber counts as failed when its node's read failed or its node has
// no server.
awaitable<SubscriberSyncCounts> sync_all_subscribers_traffic(Database& db, RelayAccess& relay,
                                                             std::size_t parallelism,
                                                             FleetLinks* shared_links = nullptr);

// Stops every running node that is expired or over its limit (on the stored
// totals); gives the ids stopped, in node order. Flags are stored also for
// nodes whose stop failed or that have no server row.
awaitable<std::vector<std::int64_t>> check_and_stop_exceeded_nodes(
    Database& db, RelayAccess& relay, std::ostream& console, std::size_t parallelism,
    FleetLinks* shared_links = nullptr, const ServerFilter& servers_covered = ServerFilter::all());

// Asks the node's Xray to reset its counters (the outcome is not looked at)
// and zeroes the stored counters and the exceeded flag; the marks stay.
awaitable<void> reset_node_traffic(Database& db, RelayAccess& relay, const Server& server, const Node& node);

// The diagnostic report from the node's server, as the run gave it.
awaitable<CommandOutcome> diagnose_node_traffic(RelayAccess& relay, const Server& server, const Node& node);

struct FleetFailure {
  std::int64_t id = 0;
  std::string name;
  std::string error;
};
struct FleetReport {
  std::int64_t success = 0;
  std::int64_t failed = 0;
  std::vector<FleetFailure> failed_nodes;
};
// Restarts every stopped node (nodes without a server row are skipped and
// counted nowhere); nothing when no node is stopped.
awaitable<std::optional<FleetReport>> restart_stopped_nodes(Database& db, RelayAccess& relay,
                                                           std::size_t parallelism);
// Puts the newest configuration backup back on every node; nothing when
// there are no nodes.
awaitable<std::optional<FleetReport>> restore_all_node_configs(Database& db, RelayAccess& relay,
                                                              std::size_t parallelism);

struct TrafficRound {
  SyncCounts nodes;
  SubscriberSyncCounts subscribers;
  std::vector<std::int64_t> stopped;   // nodes
  std::vector<std::int64_t> disabled;  // subscribers
};
// Sync-all of nodes and of subscribers, then check-limits of nodes and of
// subscribers, server by server: each server's part (one read of its nodes
// and their subscribers, the stops, the disables and pushes) on one
// connection, without waiting for other servers. Stopped and disabled ids
// come in id order.
awaitable<TrafficRound> run_traffic_round(Database& db, RelayAccess& relay, std::ostream& console,
                                         std::size_t parallelism);

// At start and every hour after: the traffic history's hours older than a
// week become days, and days older than `keep_days` go.
awaitable<void> run_history_upkeep(Database& db, int keep_days);

// Every `interval`: run_traffic_round, with one log line per run, reporting
// to a Progress of its own that `each_run` gives. Runs never overlap (each
// starts after the previous one ended). Runs until the event loop stops.
awaitable<void> run_traffic_schedule(Database& db, RelayAccess& relay, ProgressFactory each_run,
                                     std::chrono::seconds interval, std::size_t parallelism);

}  // namespace velmora::operations
