#include "operations/subscriber_service.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>

#include "core/logging/manager.hpp"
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
#include "storage/traffic_history.hpp"
#include "storage/traffic_marks.hpp"
#include "traffic/traffic_scripts.hpp"

namespace velmora::operations {
namespace {

constexpr int kPushLimit = 60;
constexpr int kStatsLimit = 30;

logging::Logger& traffic_log() { return logging::get_logger("traffic_service"); }

std::vector<Subscriber> enabled_subscribers_of(Database& db, std::int64_t node_id) {
  return db::select<Subscriber>(db, "WHERE node_id = ? AND is_enabled = 1 ORDER BY id", node_id);
}

// One run of the per-user statistics script for `ids` of the node; nothing
// when the run or its reply failed.
awaitable<std::optional<std::map<std::int64_t, traffic_rules::Counters>>> read_user_counters(
    ServerLink& link, const Settings& settings, const Node& node, const std::vector<std::int64_t>& ids) {
  const std::string script =
      traffic_scripts::subscriber_stats_script(node.id, stats_port_of_node(settings, node), ids);
  const CommandOutcome run = co_await link.script(script, kStatsLimit);
  traffic_rules::SubscriberStatsReply reply =
      traffic_rules::parse_subscriber_stats_reply(node.id, run.out, run.err, run.success);
  for (const traffic_rules::LogLine& line : reply.log) traffic_log().log(line.level, line.text);
  if (!reply.ok) co_return std::nullopt;
  co_return std::move(reply.counters);
}

// Adds what grew since the marks onto each subscriber read; gives how many
// of `subscribers` were stored.
std::int64_t store_user_counters(Database& db, std::int64_t node_id, const std::vector<Subscriber>& subscribers,
                                 const std::map<std::int64_t, traffic_rules::Counters>& read) {
  return db.write([&] {
    const std::map<std::int64_t, db::TrafficMarks> marks = db::subscriber_marks_of_node(db, node_id);
    std::int64_t stored = 0;
    for (const Subscriber& s : subscribers) {
      auto raw = read.find(s.id);
      if (raw == read.end()) continue;
      auto mark = marks.find(s.id);
      const db::TrafficMarks last = mark == marks.end() ? db::TrafficMarks{} : mark->second;
      traffic_rules::Accounting after;
      const bool present = db::update_current<Subscriber>(db, s.id, [&](Subscriber& row) {
        after = traffic_rules::carry_over(
            {{row.traffic_up.value_or(0), row.traffic_down.value_or(0)}, {last.up, last.down}},
            {.ok = true, .up = raw->second.up, .down = raw->second.down});
        db::record_traffic(db, db::HistoryOf::SUBSCRIBER, s.id, after.counters.up - row.traffic_up.value_or(0),
                           after.counters.down - row.traffic_down.value_or(0), db::hour_of(DateTime::now()));
        row.traffic_up = after.counters.up;
        row.traffic_down = after.counters.down;
        row.traffic_total = after.counters.total();
        row.last_traffic_sync = DateTime::now();
      });
      if (!present) continue;
      db::set_subscriber_marks(db, s.id, {after.marks.up, after.marks.down});
      ++stored;
    }
    return stored;
  });
}

std::vector<std::int64_t> ids_of(const std::vector<Subscriber>& subscribers) {
  std::vector<std::int64_t> ids;
  for (const Subscriber& s : subscribers) ids.push_back(s.id);
  return ids;
}

}  // namespace

std::vector<XrayClient> SubscriberService::get_node_clients(std::int64_t node_id) {
  std::vector<ActiveSubscriber> active;
  for (const Subscriber& s :
       db::select<Subscriber>(db_, "WHERE node_id = ? AND is_enabled = 1 AND status = ?", node_id,
                              SubscriberStatus::ACTIVE))
    active.push_back({s.id, s.uuid});
  const std::optional<Node> node = db::find<Node>(db_, node_id);
  if (!node) return {};
  return node_clients(node_id, node->uuid, active);
}

nlohmann::ordered_json SubscriberService::generate_xray_config(std::int64_t node_id) {
  const std::optional<Node> node = db::find<Node>(db_, node_id);
  if (!node) throw std::runtime_error("节点不存在");
  const std::optional<Socks5Proxy> proxy = db::find<Socks5Proxy>(db_, node->socks5_id);
  if (!proxy) throw std::runtime_error("SK5代理不存在");
  return multi_client_config(stored_multi_client(db_, relay_.settings(), *node, *proxy, get_node_clients(node_id)),
                             relay_.settings().DEFAULT_REALITY_HOST);
}

awaitable<PushResult> SubscriberService::sync_node_config(std::int64_t node_id, FleetLinks* links) {
  KeyedSequencer::Turn turn = co_await relay_.node_turn(node_id);
  const std::optional<Node> node = db::find<Node>(db_, node_id);
  if (!node) co_return PushResult{false, "节点不存在"};
  const std::optional<Server> server = db::find<Server>(db_, node->server_id);
  if (!server) co_return PushResult{false, "服务器不存在"};
  std::string command;
  try {
    command = node_scripts::push_command(node_id, config_text(generate_xray_config(node_id)),
                                         node->status != NodeStatus::STOPPED);
  } catch (const std::exception& e) {
    co_return PushResult{false, e.what()};
  }
  std::unique_ptr<ServerLink> own;
  if (!links) own = relay_.link(*server);
  ServerLink& link = links ? links->to(*server) : *own;
  const std::optional<std::string> unread = co_await read_before_restart(db_, link, relay_.settings(), *node, "推送配置");
  const CommandOutcome run = co_await link.command(command, kPushLimit);
  if (!run.success) co_return PushResult{false, "同步失败: " + run.err};
  if (unread) co_return PushResult{true, "配置已同步（" + *unread + "）"};
  if (node->status != NodeStatus::STOPPED)
    db_.write([&] {
      if (db::find<Node>(db_, node_id)) db::restart_counting(db_, node_id);
    });
  co_return PushResult{true, "配置已同步"};
}

awaitable<traffic_rules::Counters> SubscriberService::get_subscriber_traffic(const Subscriber& subscriber) {
  const std::optional<Node> node = db::find<Node>(db_, subscriber.node_id);
  const std::optional<Server> server = node ? db::find<Server>(db_, node->server_id) : std::nullopt;
  if (!node || !server) co_return traffic_rules::Counters{};
  const std::vector<std::int64_t> ids{subscriber.id};
  const std::unique_ptr<ServerLink> link = relay_.link(*server);
  const auto read = co_await read_user_counters(*link, relay_.settings(), *node, ids);
  if (!read || !read->count(subscriber.id)) co_return traffic_rules::Counters{};
  co_return read->at(subscriber.id);
}

bool SubscriberService::check_and_disable_exceeded(Subscriber& s, DateTime now) {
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

awaitable<SubscriberSyncCounts> sync_all_subscribers_traffic(Database& db, RelayAccess& relay,
                                                             std::size_t parallelism, FleetLinks* shared_links) {
  struct NodeWork {
    Node node;
    std::optional<Server> server;
    std::vector<Subscriber> subscribers;
  };
  std::vector<NodeWork> work;
  std::vector<std::int64_t> keys;
  for (Node& n : db::select<Node>(db, "WHERE status = ? ORDER BY id", NodeStatus::RUNNING)) {
    std::vector<Subscriber> subs = enabled_subscribers_of(db, n.id);
    if (subs.empty()) continue;
    keys.push_back(n.server_id);
    std::optional<Server> server = db::find<Server>(db, n.server_id);
    work.push_back({std::move(n), std::move(server), std::move(subs)});
  }
  FleetScope scope("subscriber_traffic_sync", relay, shared_links);
  // Each node's outcome: how many of its subscribers were stored.
  const std::function<awaitable<std::int64_t>(std::size_t)> one = [&](std::size_t i) -> awaitable<std::int64_t> {
    const NodeWork& w = work[i];
    if (!w.server) co_return 0;
    try {
      const std::vector<std::int64_t> ids = ids_of(w.subscribers);
      const auto read = co_await read_user_counters(scope.links().to(*w.server), relay.settings(), w.node, ids);
      if (!read) co_return 0;
      co_return store_user_counters(db, w.node.id, w.subscribers, *read);
    } catch (const std::exception& e) {
      traffic_log().error("节点 " + std::to_string(w.node.id) + " 订阅用户流量同步失败: " + e.what());
      co_return 0;
    }
  };
  const std::vector<std::int64_t> stored = co_await for_each_by_server<std::int64_t>(scope, keys, one, parallelism);
  SubscriberSyncCounts counts;
  for (std::size_t i = 0; i < work.size(); ++i) {
    counts.success += stored[i];
    counts.failed += static_cast<std::int64_t>(work[i].subscribers.size()) - stored[i];
  }
  co_return counts;
}

awaitable<bool> sync_node_subscribers_traffic(Database& db, ServerLink& link, const Settings& settings,
                                              const Node& node) {
  const std::vector<Subscriber> subscribers = enabled_subscribers_of(db, node.id);
  if (subscribers.empty()) co_return true;
  const auto read = co_await read_user_counters(link, settings, node, ids_of(subscribers));
  if (!read) co_return false;
  store_user_counters(db, node.id, subscribers, *read);
  co_return true;
}

awaitable<std::vector<std::int64_t>> check_and_disable_subscribers(Database& db, RelayAccess& relay,
                                                                  std::size_t parallelism, FleetLinks* shared_links) {
  const DateTime now = DateTime::now();
  std::vector<std::int64_t> disabled;
  std::vector<std::int64_t> nodes;
  db.write([&] {
    for (Subscriber& s : db::select<Subscriber>(db, "WHERE is_enabled = 1 ORDER BY id")) {
      if (!SubscriberService::check_and_disable_exceeded(s, now)) continue;
      db::update(db, s);
      disabled.push_back(s.id);
      nodes.push_back(s.node_id);
      const std::string reason = s.status == SubscriberStatus::EXPIRED ? "套餐已过期" : "流量已超限";
      traffic_log().info("订阅用户 " + std::to_string(s.id) + " (" + s.name + ") 已自动禁用: " + reason);
      log_event(db, own_event("subscriber", s.id, s.name, "auto-disable", true, reason));
    }
  });
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  // Nodes that are gone have nothing to push.
  std::vector<std::int64_t> pushed, keys;
  for (std::int64_t id : nodes)
    if (const std::optional<Node> n = db::find<Node>(db, id)) {
      pushed.push_back(id);
      keys.push_back(n->server_id);
    }
  FleetScope scope("subscriber_limit_check", relay, shared_links);
  const std::function<awaitable<bool>(std::size_t)> push = [&](std::size_t i) -> awaitable<bool> {
    SubscriberService service(db, relay);
    const PushResult r = co_await service.sync_node_config(pushed[i], &scope.links());
    if (!r.success) traffic_log().warning("节点 " + std::to_string(pushed[i]) + " 订阅配置推送失败: " + r.message);
    co_return r.success;
  };
  co_await for_each_by_server<bool>(scope, keys, push, parallelism);
  co_return disabled;
}

}  // namespace velmora::operations
