/*
 * Turns stored nodes and subscribers into a node's Xray document, sends it to the relay server,
 * and retires subscribers who have expired or used up their traffic. The document builders load
 * rows and pass them down to the overloads that take a Node; the push wraps them, turning their
 * exceptions into a PushResult. A push takes the node's turn first, loads the rows, saves the
 * running counters, runs the remote command and then restarts the traffic marks, and that order
 * must hold. The limit check commits the disabled rows before it pushes, so each push builds a
 * document without them.
 */
#include "operations/subscriber_service.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>

#include "core/logging/manager.hpp"
#include "operations/counter_reads.hpp"
#include "operations/event_log.hpp"
#include "operations/fleet.hpp"
#include "operations/node_control.hpp"
#include "operations/node_document.hpp"
#include "operations/traffic_control.hpp"
#include "provisioning/node_scripts.hpp"
#include "storage/models/node.hpp"
#include "storage/models/server.hpp"
#include "storage/models/socks5.hpp"
#include "storage/repository.hpp"
#include "storage/traffic_marks.hpp"

namespace velmora::operations {
namespace {

constexpr int kPushLimit = 60;

logging::Logger& traffic_log() { return logging::get_logger("traffic_service"); }

}  // namespace

std::vector<XrayClient> SubscriberService::get_node_clients(std::int64_t node_id) {
  const std::optional<Node> node = db::find<Node>(db_, node_id);
  if (!node) return {};
  return get_node_clients(*node);
}

// Both columns are tested, so a row that fails either one gets no client. When nothing matches,
// active stays empty and node_clients receives node.uuid to fall back on.
std::vector<XrayClient> SubscriberService::get_node_clients(const Node& node) {
  std::vector<ActiveSubscriber> active;
  for (const Subscriber& s :
       db::select<Subscriber>(db_, "WHERE node_id = ? AND is_enabled = 1 AND status = ?", node.id,
                              SubscriberStatus::ACTIVE))
    active.push_back({s.id, s.uuid});
  return node_clients(node.id, node.uuid, active);
}

nlohmann::ordered_json SubscriberService::generate_xray_config(std::int64_t node_id) {
  const std::optional<Node> node = db::find<Node>(db_, node_id);
  if (!node) throw std::runtime_error("节点不存在");
  return generate_xray_config(*node);
}

nlohmann::ordered_json SubscriberService::generate_xray_config(const Node& node) {
  const std::optional<Socks5Proxy> proxy = db::find<Socks5Proxy>(db_, node.socks5_id);
  if (!proxy) throw std::runtime_error("SK5代理不存在");
  return multi_client_config(stored_multi_client(db_, relay_.settings(), node, *proxy, get_node_clients(node)),
                             relay_.settings().DEFAULT_REALITY_HOST);
}

awaitable<PushResult> SubscriberService::sync_node_config(std::int64_t node_id, FleetLinks* links) {
  // The turn is taken before the node is loaded and held until the coroutine ends. Loading first
  // could build the document from rows that an earlier push or stop in the queue has since
  // changed.
  KeyedSequencer::Turn turn = co_await relay_.node_turn(node_id);
  const std::optional<Node> node = db::find<Node>(db_, node_id);
  if (!node) co_return PushResult{false, "节点不存在"};
  const std::optional<Server> server = db::find<Server>(db_, node->server_id);
  if (!server) co_return PushResult{false, "服务器不存在"};
  std::string command;
  try {
    // Built inside the try because a missing proxy throws; the text then becomes the result's
    // message before any connection is opened. The last argument is false for a stopped node, so
    // the push does not start it.
    command = node_scripts::push_command(node_id, config_text(generate_xray_config(*node)),
                                         node->status != NodeStatus::STOPPED);
  } catch (const std::exception& e) {
    co_return PushResult{false, e.what()};
  }
  // Declared at this level so that a private connection lives until the coroutine returns. With
  // links given it stays null, and the caller's connection is left open.
  std::unique_ptr<ServerLink> own;
  if (!links) own = relay_.link(*server);
  ServerLink& link = links ? links->to(*server) : *own;
  // Must come before the command: the restart wipes what Xray has counted since the last read. A
  // failed read does not hold up the push; its text is kept for the result.
  const std::optional<std::string> unread = co_await read_before_restart(db_, link, relay_.settings(), *node, "推送配置");
  const CommandOutcome run = co_await link.command(command, kPushLimit);
  if (!run.success) co_return PushResult{false, "同步失败: " + run.err};
  // Returns before restart_counting, so the marks stay as they were when the last counters could
  // not be read.
  if (unread) co_return PushResult{true, "配置已同步（" + *unread + "）"};
  if (node->status != NodeStatus::STOPPED)
    db_.write([&] {
      // The node may have been deleted while the remote command ran, so it is looked up again in
      // the same write that restarts its marks.
      if (db::find<Node>(db_, node_id)) db::restart_counting(db_, node_id);
    });
  co_return PushResult{true, "配置已同步"};
}

awaitable<traffic_rules::Counters> SubscriberService::get_subscriber_traffic(const Subscriber& subscriber) {
  const std::optional<Node> node = db::find<Node>(db_, subscriber.node_id);
  const std::optional<Server> server = node ? db::find<Server>(db_, node->server_id) : std::nullopt;
  if (!node || !server) co_return traffic_rules::Counters{};
  const std::unique_ptr<ServerLink> link = relay_.link(*server);
  const auto read = co_await read_node_counters(*link, relay_.settings(), *node);
  // Zeros stand for a failed read, for user counters that were not read, and for a subscriber
  // absent from them. A caller cannot tell these from a true zero.
  if (!read || !read->users_read || !read->users.count(subscriber.id)) co_return traffic_rules::Counters{};
  co_return read->users.at(subscriber.id);
}

bool SubscriberService::check_and_disable_exceeded(Subscriber& s, DateTime now) {
  // Expiry is tested first, so a subscriber who is both expired and over the limit ends as
  // EXPIRED.
  if (is_expired(s, now)) {
    s.status = SubscriberStatus::EXPIRED;
  } else if (is_traffic_exceeded(s)) {
    s.status = SubscriberStatus::TRAFFIC_EXCEEDED;
  } else {
    return false;
  }
  s.is_enabled = false;
  return true;
}

awaitable<std::vector<std::int64_t>> check_and_disable_subscribers(Database& db, RelayAccess& relay,
                                                                  std::size_t parallelism, FleetLinks* shared_links,
                                                                  const ServerFilter& servers_covered) {
  // One moment is used for the whole run, so all rows are judged against the same time.
  const DateTime now = DateTime::now();
  std::vector<std::int64_t> disabled;
  std::vector<std::int64_t> nodes;
  db.write([&] {
    for (Subscriber& s : db::select<Subscriber>(
             db, "WHERE is_enabled = 1 AND " + servers_covered.subscribers_condition() + " ORDER BY id")) {
      // A subscriber within both limits is left unwritten. The others are saved, logged and
      // recorded as events in this one write, before any remote work.
      if (!SubscriberService::check_and_disable_exceeded(s, now)) continue;
      db::update(db, s);
      disabled.push_back(s.id);
      nodes.push_back(s.node_id);
      const std::string reason = s.status == SubscriberStatus::EXPIRED ? "套餐已过期" : "流量已超限";
      traffic_log().info("订阅用户 " + std::to_string(s.id) + " (" + s.name + ") 已自动禁用: " + reason);
      log_event(db, own_event("subscriber", s.id, s.name, "auto-disable", true, reason));
    }
  });
  // unique drops only neighbouring duplicates, so the sort must come first. Three disabled
  // subscribers on nodes 7, 3 and 7 give 3, 7, and node 7 is pushed once.
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  // Nodes that are gone have nothing to push.
  std::vector<std::int64_t> pushed, keys;
  for (std::int64_t id : nodes)
    if (const std::optional<Node> n = db::find<Node>(db, id)) {
      // pushed and keys grow together: index i names the node in one and its server in the other,
      // which is how the push below finds its node.
      pushed.push_back(id);
      keys.push_back(n->server_id);
    }
  FleetScope scope("subscriber_limit_check", relay, shared_links);
  const std::function<awaitable<bool>(std::size_t)> push = [&](std::size_t i) -> awaitable<bool> {
    SubscriberService service(db, relay);
    const PushResult r = co_await service.sync_node_config(pushed[i], &scope.links());
    // A failed push is logged and nothing is undone: the subscriber stays disabled in storage, and
    // the next successful push of the node leaves them out.
    if (!r.success) traffic_log().warning("节点 " + std::to_string(pushed[i]) + " 订阅配置推送失败: " + r.message);
    co_return r.success;
  };
  // Awaited here because the push lambda holds references to this coroutine's locals, which must
  // outlive every push.
  co_await for_each_by_server<bool>(scope, keys, push, parallelism);
  co_return disabled;
}

}  // namespace velmora::operations
