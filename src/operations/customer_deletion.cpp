/*
 * Gathers the nodes that go with the customer, stops their services through their relay servers,
 * reports those that may still run, and deletes the customer's rows last. Nodes and servers are
 * read once at the start, and the work on each node uses these copies by index. A failed stop
 * comes back as text and does not end the run.
 */
#include "operations/customer_deletion.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "operations/event_log.hpp"
#include "operations/fleet.hpp"
#include "operations/node_control.hpp"
#include "storage/delete_effects.hpp"
#include "storage/models/node.hpp"
#include "storage/models/server.hpp"
#include "storage/repository.hpp"

namespace velmora::operations {

awaitable<std::vector<FleetFailure>> delete_customer_and_stop_nodes(Database& db, RelayAccess& relay,
                                                                    std::ostream& console, std::int64_t customer_id,
                                                                    std::size_t parallelism) {
  std::vector<Node> nodes;
  // Has to come before delete_customer, while the rows that tie these nodes to the customer still
  // exist.
  for (const std::int64_t id : nodes_deleted_with_customer(db, customer_id))
    if (std::optional<Node> n = db::find<Node>(db, id)) nodes.push_back(std::move(*n));
  const std::map<std::int64_t, Server> servers = servers_of(db, nodes);
  FleetScope scope("customer_delete", relay, nullptr);
  // Each node's outcome: why its service may still run, or nothing.
  const std::function<awaitable<std::optional<std::string>>(std::size_t)> one =
      [&](std::size_t i) -> awaitable<std::optional<std::string>> {
    // `one` captures by reference: nodes, servers and scope stay alive because this coroutine
    // waits below until the calls have ended.
    const Node& n = nodes[i];
    auto s = servers.find(n.server_id);
    if (s == servers.end()) co_return std::nullopt;  // no server: nothing to reach, nothing runs that we know of
    console << "[*] 停止节点 #" << n.id << " " << n.name << " 的服务" << std::endl;
    const NodeDeletion stopped = co_await stop_before_deletion(db, relay, scope.links().to(s->second), n);
    co_return stopped.left_running;
  };
  const std::vector<std::optional<std::string>> outcomes =
      co_await for_each_by_server<std::optional<std::string>>(scope, server_keys(nodes), one, parallelism);
  std::vector<FleetFailure> left_running;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // outcomes[i] belongs to nodes[i]: with nodes 4, 7 and 9 and text only at index 1, node 7
    // alone is reported.
    if (!outcomes[i]) continue;
    const Node& n = nodes[i];
    console << "[!] 节点 #" << n.id << " " << n.name << " 的服务未能停止，可能仍在运行: " << *outcomes[i] << std::endl;
    log_event(db, own_event("node", n.id, n.name, "stop", false,
                            "删除客户时未能停止服务器上的节点服务: " + *outcomes[i]));
    left_running.push_back({n.id, n.name, *outcomes[i]});
  }
  delete_customer(db, customer_id);
  co_return left_running;
}

}  // namespace velmora::operations
