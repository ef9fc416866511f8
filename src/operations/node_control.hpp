#pragma once
// Nodes on relay servers, each operation as: the rows as loaded, remote work
// off the event loop, the outcome written onto the node as it is now.
//
// Deployment keeps one server's port choice and `deploying` record to one
// deployment at a time (RelayAccess::exclusive), so a second deployment to
// the same server sees the ports of the first; the deployment script itself
// runs outside that turn.
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "operations/relay_access.hpp"
#include "storage/database.hpp"
#include "storage/models/customer.hpp"
#include "storage/models/domain.hpp"
#include "storage/models/node.hpp"
#include "storage/models/server.hpp"
#include "storage/models/socks5.hpp"

namespace velmora::operations {

struct DeployRequest {
  const Customer& customer;
  const Server& server;
  const Socks5Proxy& proxy;
  const std::optional<Domain>& domain;
  std::optional<std::string> name;
  NodeProtocol protocol = NodeProtocol::VLESS_REALITY;
  int preferred_port = 443;
  std::string reality_dest;
  std::vector<std::string> server_names;
  // Told the node's row once it is stored, before the remote work.
  std::function<void(const Node&)> on_recorded = {};
};

// Chooses the ports, opens the firewall, stores the node as `deploying`,
// makes sure the server holds the certificate of a TLS-WS node's domain,
// runs the deployment script and stores `running`, or `error` and throws
// DeployError with the script's (or the ACME client's) error output. A failure before the node is
// stored (no free port) throws DeployError and stores nothing. Console
// lines (port switched, firewall warning) go to `console`.
awaitable<Node> deploy_node(Database& db, RelayAccess& relay, std::ostream& console, const DeployRequest& request);

// Restart or stop the node's service, in the node's turn, after reading its
// counters (read_before_restart); on success the status becomes `running`
// or `stopped`. Gives why the counters could not be read first, if so.
// Throws DeployError ("重启失败: ..." / "停止失败: ...").
awaitable<std::optional<std::string>> restart_node(Database& db, RelayAccess& relay, const Server& server,
                                                   const Node& node);
awaitable<std::optional<std::string>> stop_node(Database& db, RelayAccess& relay, const Server& server,
                                                const Node& node);
// The same over a connection that the caller holds (a fleet operation's).
awaitable<std::optional<std::string>> restart_node(Database& db, RelayAccess& relay, ServerLink& link,
                                                   const Node& node);
awaitable<std::optional<std::string>> stop_node(Database& db, RelayAccess& relay, ServerLink& link,
                                                const Node& node);

struct NodeDeletion {
  std::optional<std::string> left_running;  // why the service could not be stopped (it may still run)
  std::optional<std::string> unread;        // why the counters could not be read first
};
// Reads the counters and stops the service when the server is known, then
// deletes the node either way.
awaitable<NodeDeletion> delete_node(Database& db, RelayAccess& relay, const std::optional<Server>& server,
                                    const Node& node);
// The remote half of that, over a connection the caller holds: in the
// node's turn, its counters read (its subscribers stay, with what they used
// until now), then its service stopped. The rows are the caller's to delete.
awaitable<NodeDeletion> stop_before_deletion(Database& db, RelayAccess& relay, ServerLink& link, const Node& node);

// Rewrites the node's configuration on the server from its stored values
// (keeping a backup there), or puts the newest backup back, in the node's
// turn (RelayAccess::node_turn) like a push of its subscribers. The node
// record is not changed; its counters are read first (read_before_restart)
// and its traffic marks restart from zero with the process. Give why the
// counters could not be read first, if so. Throw DeployError
// ("升级失败: ..." / "恢复失败: ...").
awaitable<std::optional<std::string>> upgrade_node_config(Database& db, RelayAccess& relay, const Server& server,
                                                          const Node& node, const Socks5Proxy& proxy);
awaitable<std::optional<std::string>> restore_node_config(Database& db, RelayAccess& relay, const Server& server,
                                                          const Node& node);
awaitable<std::optional<std::string>> restore_node_config(Database& db, RelayAccess& relay, ServerLink& link,
                                                          const Node& node);

// The domain whose certificate a TLS-WS node presents; empty for Reality
// nodes and for nodes without a (remaining) domain.
std::string tls_domain_of_node(Database& db, const Node& node);

// Nodes left in `deploying` by a panel that stopped mid-deployment become
// `error`; gives their ids.
std::vector<std::int64_t> fail_interrupted_deployments(Database& db);

}  // namespace velmora::operations
