/*
 * Deploys Xray nodes on relay servers, and later restarts, stops, upgrades, restores and deletes
 * them, keeping their rows in step with what runs. A deployment picks ports and inserts a
 * DEPLOYING row in the server's exclusive turn, then sees to the certificate, runs the script and
 * records RUNNING or ERROR. The later operations take the node's own turn and read its counters
 * before the process goes away. After a successful restart, stop, upgrade or restore the counter
 * marks start again from zero; a failed one throws DeployError, while a failed stop before
 * deletion is returned as text.
 */
#include "operations/node_control.hpp"

#include <algorithm>
#include <functional>

#include "core/logging/manager.hpp"
#include "formats/link_service.hpp"
#include "operations/certificates.hpp"
#include "operations/node_document.hpp"
#include "operations/server_checks.hpp"
#include "operations/traffic_control.hpp"
#include "provisioning/deploy_service.hpp"
#include "provisioning/node_scripts.hpp"
#include "provisioning/ports.hpp"
#include "provisioning/xray_config.hpp"
#include "security/identifiers.hpp"
#include "security/secrets.hpp"
#include "storage/delete_effects.hpp"
#include "storage/repository.hpp"
#include "storage/traffic_marks.hpp"

namespace velmora::operations {
namespace {

// Ports that other nodes of this panel record on the server (listen and
// statistics ports), also while stopped, so that they can start again.
std::vector<int> recorded_ports(Database& db, const Settings& settings, std::int64_t server_id) {
  std::vector<int> ports;
  for (const Node& n : db::select<Node>(db, "WHERE server_id = ?", server_id)) {
    // Two ports for each node; repeats are left for sorted_union to drop.
    ports.push_back(static_cast<int>(n.listen_port));
    ports.push_back(stats_port_of_node(settings, n));
  }
  return ports;
}

// The sort has to come before std::unique, which drops only equal neighbours: {443, 80} and {443}
// become {80, 443}.
std::vector<int> sorted_union(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  return a;
}

// The domain whose certificate a TLS-WS node presents; empty for Reality.
std::string tls_domain_of(NodeProtocol protocol, const std::optional<Domain>& domain) {
  if (protocol == NodeProtocol::VLESS_REALITY || !domain) return {};
  return domain->domain;
}

// An empty name counts as none: customer acme on a server in region hk gives "acme-hk", and
// without a region the server's ip takes the place of "hk".
std::string node_name(const DeployRequest& r) {
  if (r.name && !r.name->empty()) return *r.name;
  const std::string place = r.server.region && !r.server.region->empty() ? *r.server.region : r.server.ip;
  return r.customer.name + "-" + place;
}

void set_status(Database& db, std::int64_t node_id, NodeStatus status) {
  db::update_current<Node>(db, node_id, [&](Node& n) { n.status = status; });
}

// The panel restarted or stopped the node's Xray: the new process counts from zero.
void restart_counting(Database& db, std::int64_t node_id) {
  // The row is looked up again because the node may have been deleted while the remote script ran;
  // it then gets no marks.
  db.write([&] {
    if (db::find<Node>(db, node_id)) db::restart_counting(db, node_id);
  });
}

}  // namespace

namespace {

// The new node's row with fresh identifiers and keys, its document (sealed)
// and its share link, on `port` with statistics on `stats_port`.
Node new_node_row(const Settings& settings, const DeployRequest& r, int port, int stats_port) {
  // Stays unset when the proxy has no password or an empty one, so that only a stored value is
  // unsealed.
  std::optional<ClearSecret> proxy_password;
  if (r.proxy.password && !r.proxy.password->empty())
    proxy_password = security::unseal(settings.ENCRYPTION_KEY, *r.proxy.password);
  const std::pair<std::string, std::string> keys = security::generate_reality_keys();
  const std::string& private_key = keys.first;
  Node node;
  node.customer_id = r.customer.id;
  node.server_id = r.server.id;
  node.socks5_id = r.proxy.id;
  if (r.domain) node.domain_id = r.domain->id;
  node.name = node_name(r);
  node.protocol = r.protocol;
  node.listen_port = port;
  node.uuid = security::generate_uuid();
  node.reality_dest = r.reality_dest;
  node.reality_server_names = server_names_text(r.server_names);
  node.reality_private_key = security::seal(settings.ENCRYPTION_KEY, ClearSecret(private_key));
  node.reality_public_key = keys.second;
  node.reality_short_id = security::generate_short_id();
  node.subscribe_token = security::generate_subscribe_token();
  // Holds until the deployment records its outcome; fail_interrupted_deployments finds leftovers
  // by this status.
  node.status = NodeStatus::DEPLOYING;

  // The document needs the private key and the proxy password in clear text, so it is built from
  // those and then sealed as a whole. The identifiers must be the ones put in the row above, or
  // the share link would not match the service.
  const std::string config = config_text(single_client_config({
      .uuid = node.uuid,
      .listen_port = port,
      .protocol = r.protocol,
      .exit = {r.proxy.ip, static_cast<int>(r.proxy.port), r.proxy.username, proxy_password},
      .private_key = ClearSecret(private_key),
      .short_id = *node.reality_short_id,
      .reality_dest = r.reality_dest,
      .server_names = r.server_names,
      .stats_port = stats_port,
      .tls_domain = tls_domain_of(r.protocol, r.domain),
  }));
  node.config_json = security::seal(settings.ENCRYPTION_KEY, ClearSecret(config));
  // The server name for the share link: the first requested name, or the default host when none
  // was given. For other protocols than Reality the next statement replaces it with the domain.
  std::optional<std::string> sni =
      r.server_names.empty() ? std::optional<std::string>(settings.DEFAULT_REALITY_HOST) : r.server_names.front();
  if (r.protocol != NodeProtocol::VLESS_REALITY) sni = tls_domain_of(r.protocol, r.domain);
  node.share_link = LinkService(settings.DEFAULT_REALITY_HOST)
                        .generate_vless_link(node.uuid, r.server.ip, node.listen_port, node.name, node.protocol,
                                             node.reality_public_key, node.reality_short_id, sni);
  return node;
}

// Step 1: the ports (those listening on the server and those its other
// nodes record), the firewall, and the `deploying` record, one deployment
// of this server at a time, so that the next one sees these ports.
awaitable<Node> reserve_ports_and_record(Database& db, RelayAccess& relay, std::ostream& console,
                                         const DeployRequest& r, ServerLink& link) {
  // Held until this coroutine ends, so it also covers the insert; the certificate and the
  // deployment script run without it and do not hold up other deployments on the server.
  KeyedSequencer::Turn turn = co_await relay.exclusive(r.server.id);
  // Neither source is enough alone: the listening ports miss nodes that are stopped, and the rows
  // miss services that are not nodes of this panel.
  const std::vector<int> listening = co_await read_used_ports(link);
  const std::vector<int> taken = sorted_union(listening, recorded_ports(db, relay.settings(), r.server.id));
  const std::optional<int> port = choose_free_port(taken, r.preferred_port);
  // Nothing has been inserted yet, so this failure leaves no row behind.
  if (!port) throw DeployError("无法找到可用端口");
  if (*port != r.preferred_port)
    console << "端口 " << r.preferred_port << " 已被占用，自动切换到端口 " << *port << std::endl;
  // The new listen port joins the taken ones, or it could be chosen twice: with 80 taken and 443
  // chosen for listening, the statistics port must avoid both.
  const int stats_port = choose_stats_port(sorted_union(taken, {*port}));

  // A failure here is only a warning on the console; the deployment goes on.
  const CommandOutcome firewall = co_await link.script(node_scripts::firewall_script(*port), kFirewallLimit);
  if (!firewall.success) console << "防火墙放行警告: " << firewall.err << std::endl;

  Node node = new_node_row(relay.settings(), r, *port, stats_port);
  // The insert gives the node its id, which the marks and the later steps depend on.
  db.write([&] {
    db::insert(db, node);
    db::restart_counting(db, node.id);  // the id may have belonged to a deleted node
  });
  co_return node;
}

// Step 2: a TLS-WS node's document names the domain's certificate files:
// they must be there (and valid) before the service starts.
awaitable<void> ensure_node_certificate(Database& db, RelayAccess& relay, ServerLink& link, const DeployRequest& r,
                                        const Node& node) {
  // Without a domain, or with Reality, the document names no certificate of the panel, so there is
  // nothing to wait for.
  if (r.protocol == NodeProtocol::VLESS_REALITY || !r.domain) co_return;
  std::optional<std::string> refused;
  try {
    co_await ensure_certificate(db, relay, link, r.server, *r.domain);
  } catch (const std::exception& e) {  // the ACME client's reason, or a failure on the way
    refused = e.what();
  }
  // The row exists by now, so it is moved from DEPLOYING to ERROR before the exception leaves; it
  // would otherwise look like a deployment still in progress.
  if (refused) {
    set_status(db, node.id, NodeStatus::ERROR);
    throw DeployError("部署脚本执行失败: " + *refused);
  }
}

// Step 3: the deployment script; its failure text, or nothing.
awaitable<std::optional<std::string>> run_deployment_script(RelayAccess& relay, ServerLink& link, const Node& node) {
  const Settings& settings = relay.settings();
  // Opens the document stored in the row, so the server gets exactly what the database holds.
  // config_json must be set, as new_node_row does.
  const std::string script = node_scripts::deploy_script(
      node.id, static_cast<int>(node.listen_port), security::unseal(settings.ENCRYPTION_KEY, *node.config_json).reveal(),
      node_scripts::unit_file(node.id), settings.XRAY_INSTALL_SCRIPT_URL, settings.XRAY_INSTALL_SCRIPT_SHA256);
  const CommandOutcome run = co_await link.script(script, kDeployLimit);
  // Failure is returned and not thrown, so that deploy_node can record the status first.
  if (run.success) co_return std::nullopt;
  co_return "部署脚本执行失败: " + run.err;
}

}  // namespace

// A DeployError from the port step leaves no row; one from the certificate or the script leaves
// the node's row in ERROR, so the failed node can still be seen and deleted.
awaitable<Node> deploy_node(Database& db, RelayAccess& relay, std::ostream& console, const DeployRequest& r) {
  // One connection for every step: a server that cannot be reached fails
  // the deployment once, within the connection's limit.
  const std::unique_ptr<ServerLink> link = relay.link(r.server);
  console << "[*] 连接服务器 " << r.server.name << " (" << r.server.ip << ":" << r.server.ssh_port << ")，检查端口"
          << std::endl;
  const Node node = co_await reserve_ports_and_record(db, relay, console, r, *link);
  // Called once the row is written and before the long steps, so the caller knows the node's id
  // even if one of them throws.
  if (r.on_recorded) r.on_recorded(node);
  console << "[*] 使用端口 " << node.listen_port << "，节点 #" << node.id << " " << node.name << std::endl;
  if (r.protocol != NodeProtocol::VLESS_REALITY && r.domain)
    console << "[*] 检查证书: " << r.domain->domain << std::endl;
  co_await ensure_node_certificate(db, relay, *link, r, node);
  console << "[*] 安装 Xray，写入配置并启动服务 xray-node-" << node.id << std::endl;
  const std::optional<std::string> failure = co_await run_deployment_script(relay, *link, node);
  // Step 4: the outcome.
  set_status(db, node.id, failure ? NodeStatus::ERROR : NodeStatus::RUNNING);
  // The status is already written, so a caller that catches this finds ERROR in the row.
  if (failure) {
    console << "[!] 部署失败: " << *failure << std::endl;
    throw DeployError(*failure);
  }
  console << "[*] 部署完成: " << node.name << std::endl;
  // `node` was copied before the outcome and still says DEPLOYING, hence the second read. If the
  // row was deleted meanwhile, that older copy is returned.
  std::optional<Node> stored = db::find<Node>(db, node.id);
  co_return stored ? *stored : node;
}

namespace {

// The limit for the stop, restart, upgrade and restore calls; deployment uses its own,
// kDeployLimit.
constexpr int kControlLimit = 60;

// Ends the operation on a failed outcome, so the code after a check runs only when the remote
// command succeeded.
void check(const CommandOutcome& run, const char* prefix) {
  if (!run.success) throw DeployError(prefix + run.err);
}

// Runs one control command of the node's service in the node's turn, after
// reading its counters, then records the status it leads to and, since the
// process stopped or started afresh, zero marks, in one write.
awaitable<std::optional<std::string>> control_node(Database& db, RelayAccess& relay, ServerLink& link,
                                                   const Node& node, const std::string& command,
                                                   const char* failure_prefix, NodeStatus after, std::string_view what) {
  // Keeps other holders of this node's turn out from the counter reading to the status write, so
  // no restart can fall between them.
  KeyedSequencer::Turn turn = co_await relay.node_turn(node.id);
  // Has to precede the command, because Xray's counters are lost with its process. Its result is
  // handed to the caller and does not hold the command back.
  std::optional<std::string> unread = co_await read_before_restart(db, link, relay.settings(), node, what);
  const CommandOutcome run = co_await link.command(command, kControlLimit);
  // On failure the status and the marks stay as they were.
  check(run, failure_prefix);
  db.write([&] {
    // The marks are reset only if the update found the row, so a node deleted during the command
    // gets none.
    if (db::update_current<Node>(db, node.id, [&](Node& n) { n.status = after; }))
      db::restart_counting(db, node.id);
  });
  co_return unread;
}

}  // namespace

// Works on a link the caller already holds, so several nodes of one server can share a connection.
awaitable<std::optional<std::string>> restart_node(Database& db, RelayAccess& relay, ServerLink& link,
                                                   const Node& node) {
  const std::string command = node_scripts::restart_command(node.id);
  co_return co_await control_node(db, relay, link, node, command, "重启失败: ", NodeStatus::RUNNING, "重启");
}

// Takes the same path as a restart but ends in STOPPED; the marks are reset here too, since the
// next start counts from zero.
awaitable<std::optional<std::string>> stop_node(Database& db, RelayAccess& relay, ServerLink& link,
                                                const Node& node) {
  const std::string command = node_scripts::stop_command(node.id);
  co_return co_await control_node(db, relay, link, node, command, "停止失败: ", NodeStatus::STOPPED, "停止");
}

awaitable<std::optional<std::string>> restart_node(Database& db, RelayAccess& relay, const Server& server,
                                                   const Node& node) {
  // Owned by this frame, so the connection outlasts the awaited call that borrows it.
  const std::unique_ptr<ServerLink> link = relay.link(server);
  co_return co_await restart_node(db, relay, *link, node);
}

awaitable<std::optional<std::string>> stop_node(Database& db, RelayAccess& relay, const Server& server,
                                                const Node& node) {
  const std::unique_ptr<ServerLink> link = relay.link(server);
  co_return co_await stop_node(db, relay, *link, node);
}

// Differs from stop_node in that a failed stop is returned in left_running, not thrown, and
// neither status nor marks are written, as the row is about to go.
awaitable<NodeDeletion> stop_before_deletion(Database& db, RelayAccess& relay, ServerLink& link, const Node& node) {
  NodeDeletion out;
  KeyedSequencer::Turn turn = co_await relay.node_turn(node.id);
  out.unread = co_await read_before_restart(db, link, relay.settings(), node, "删除");
  const std::string command = node_scripts::stop_command(node.id);
  const CommandOutcome stop = co_await link.command(command, kControlLimit);
  if (!stop.success) out.left_running = stop.err;
  co_return out;
}

awaitable<NodeDeletion> delete_node(Database& db, RelayAccess& relay, const std::optional<Server>& server,
                                    const Node& node) {
  // Keeps its default value when there is no server. Otherwise the link is a temporary that lasts
  // until the awaited stop has ended.
  NodeDeletion out;
  // The node goes either way; after a failed stop its files stay on the server.
  if (server) out = co_await stop_before_deletion(db, relay, *relay.link(*server), node);
  // The qualification is needed: inside this namespace the plain name finds the coroutine being
  // defined, not the function that deletes the row.
  velmora::delete_node(db, node.id);
  co_return out;
}

// Empty also when the node has no domain or the domain's row is gone.
std::string tls_domain_of_node(Database& db, const Node& node) {
  if (!node.domain_id) return {};
  return tls_domain_of(node.protocol, db::find<Domain>(db, *node.domain_id));
}


awaitable<std::optional<std::string>> upgrade_node_config(Database& db, RelayAccess& relay, const Server& server,
                                                          const Node& node, const Socks5Proxy& proxy) {
  // The document is rebuilt from stored values and no new keys are generated here. The statistics
  // port goes both into the document, through these inputs, and to the script, so the two agree.
  const SingleClientConfig inputs = stored_single_client(db, relay.settings(), node, proxy);
  const std::string config = config_text(single_client_config(inputs));
  const int stats_port = inputs.stats_port;
  const std::unique_ptr<ServerLink> link = relay.link(server);
  const std::string script = node_scripts::upgrade_script(node.id, config, stats_port);
  // The node's file is written by one operation at a time (see node_turn).
  KeyedSequencer::Turn turn = co_await relay.node_turn(node.id);
  std::optional<std::string> unread = co_await read_before_restart(db, *link, relay.settings(), node, "升级");
  // Throws before the marks are touched: they are reset only once the script has succeeded.
  check(co_await link->script(script, kControlLimit), "升级失败: ");
  restart_counting(db, node.id);
  co_return unread;
}

// Follows the order of an upgrade, but the script is made from the node's id alone and gets no
// document from the database.
awaitable<std::optional<std::string>> restore_node_config(Database& db, RelayAccess& relay, ServerLink& link,
                                                          const Node& node) {
  const std::string script = node_scripts::restore_script(node.id);
  KeyedSequencer::Turn turn = co_await relay.node_turn(node.id);
  std::optional<std::string> unread = co_await read_before_restart(db, link, relay.settings(), node, "恢复");
  check(co_await link.script(script, kControlLimit), "恢复失败: ");
  restart_counting(db, node.id);
  co_return unread;
}

awaitable<std::optional<std::string>> restore_node_config(Database& db, RelayAccess& relay, const Server& server,
                                                          const Node& node) {
  // A connection for this call alone; it stays open until the restore ends.
  const std::unique_ptr<ServerLink> link = relay.link(server);
  co_return co_await restore_node_config(db, relay, *link, node);
}

// Meant for a time when no deployment is running, such as start-up: by status alone, a live
// deployment looks the same as an abandoned one and would be marked ERROR.
std::vector<std::int64_t> fail_interrupted_deployments(Database& db) {
  std::vector<std::int64_t> ids;
  // One write covers the query and the updates; the ids are collected so that the caller can
  // report these nodes.
  db.write([&] {
    for (Node& n : db::select<Node>(db, "WHERE status = ?", NodeStatus::DEPLOYING)) {
      n.status = NodeStatus::ERROR;
      db::update(db, n);
      ids.push_back(n.id);
    }
  });
  return ids;
}

}  // namespace velmora::operations
