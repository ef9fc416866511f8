#pragma once
// A node's subscribers on its relay server: the clients of its Xray
// document, the push of that document, the per-user counters and the rule
// that disables a subscriber who is expired or over the limit.
//
// Pushes of one node take turns (RelayAccess::node_turn) and build the
// document from storage inside their turn, so whichever push runs last
// carries the newest list. Nothing here throws to its caller: failures are
// (false, message) or zeros.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/datetime.hpp"
#include "operations/fleet.hpp"
#include "operations/relay_access.hpp"
#include "provisioning/xray_config.hpp"
#include "storage/database.hpp"
#include "storage/models/node.hpp"
#include "storage/models/subscriber.hpp"
#include "traffic/traffic_rules.hpp"

namespace velmora::operations {

struct PushResult {
  bool success = false;
  std::string message;
};

class SubscriberService {
 public:
  SubscriberService(Database& db, RelayAccess& relay) : db_(db), relay_(relay) {}

  // Enabled, active subscribers of the node as clients (storage order), or
  // the node's own client when there are none; empty when the node is gone.
  std::vector<XrayClient> get_node_clients(std::int64_t node_id);
  std::vector<XrayClient> get_node_clients(const Node& node);

  // The multi-client document of the node with the node's own statistics
  // port. Throws std::runtime_error ("节点不存在", "SK5代理不存在").
  nlohmann::ordered_json generate_xray_config(std::int64_t node_id);
  nlohmann::ordered_json generate_xray_config(const Node& node);

  // Writes the document over the node's file and restarts its service
  // ("配置已同步"); a stopped node's service is left stopped. After a
  // restart the node and its subscribers count traffic from zero. Over the
  // fleet operation's connection to the node's server when `links` is
  // given, else over a connection of its own.
  awaitable<PushResult> sync_node_config(std::int64_t node_id, FleetLinks* links = nullptr);

  // The subscriber's raw per-user counters as Xray holds them now; zeros
  // when they cannot be read.
  awaitable<traffic_rules::Counters> get_subscriber_traffic(const Subscriber& subscriber);

  // Expired: status "expired"; else over the limit: "traffic_exceeded";
  // either way disabled, and true. Changes `subscriber` only; the caller
  // saves and pushes.
  static bool check_and_disable_exceeded(Subscriber& subscriber, DateTime now);

 private:
  Database& db_;
  RelayAccess& relay_;
};

struct SubscriberSyncCounts {
  std::int64_t success = 0;
  std::int64_t failed = 0;
};

// Disables every enabled subscriber who is expired or over the limit, then
// pushes each node concerned once; gives the subscribers' ids in order.
awaitable<std::vector<std::int64_t>> check_and_disable_subscribers(
    Database& db, RelayAccess& relay, std::size_t parallelism, FleetLinks* shared_links = nullptr,
    const ServerFilter& servers_covered = ServerFilter::all());

}  // namespace velmora::operations
