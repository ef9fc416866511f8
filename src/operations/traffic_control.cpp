/*
 * Reads traffic counters from the relay servers, stops nodes and disables subscribers that pass
 * their limits, and runs fleet-wide restarts and restores. Fleet functions load rows, open a
 * FleetScope and hand an index-based coroutine to for_each_by_server, whose results come back in
 * the order of the rows. The periodic round does this per server on one connection: read, stop
 * nodes, disable subscribers. The limit checks judge stored totals, so the read must come first.
 * Work that stops or restarts Xray saves its counters beforehand, and the stop path holds the
 * node's turn while it does so.
 */
#include "operations/traffic_control.hpp"

#include <algorithm>
#include <ctime>
#include <functional>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>

#include "core/logging/manager.hpp"
#include "core/panel_metrics.hpp"
#include "operations/counter_reads.hpp"
#include "operations/event_log.hpp"
#include "operations/fleet.hpp"
#include "operations/node_control.hpp"
#include "operations/node_document.hpp"
#include "operations/subscriber_service.hpp"
#include "provisioning/deploy_service.hpp"
#include "provisioning/node_scripts.hpp"
#include "storage/repository.hpp"
#include "storage/traffic_history.hpp"
#include "storage/traffic_marks.hpp"
#include "traffic/traffic_rules.hpp"
#include "traffic/traffic_scripts.hpp"
#include "storage/models/subscriber.hpp"

namespace velmora::operations {
namespace {

constexpr int kStatsLimit = 30;  // the reset and the diagnosis
constexpr int kStopLimit = 30;

logging::Logger& traffic_log() { return logging::get_logger("traffic_service"); }

}  // namespace

awaitable<bool> sync_node_traffic(Database& db, ServerLink& link, const Settings& settings, std::ostream& console,
                                  const Node& node) {
  const std::vector<Node> nodes{node};
  const std::vector<CounterRead> read = co_await read_and_store_counters(db, link, settings, console, nodes);
  // One node goes in, so front() is its result. The answer covers the node's own counters; a
  // failure among its subscribers does not turn it false.
  co_return read.front().node;
}

awaitable<std::optional<std::string>> read_before_restart(Database& db, ServerLink& link, const Settings& settings,
                                                          const Node& node, std::string_view what) {
  // The row is loaded again because the caller's copy may be old: a node marked for stopping may
  // have been stopped or deleted while this operation waited for its turn.
  const std::optional<Node> now = db::find<Node>(db, node.id);
  if (!now || now->status != NodeStatus::RUNNING) co_return std::nullopt;  // no process, nothing counted
  std::ostringstream unused;  // a failure is told once, below
  const std::vector<Node> nodes{*now};
  const std::vector<CounterRead> read = co_await read_and_store_counters(db, link, settings, unused, nodes);
  // Both parts must have been stored. If the node's counters were read but some subscriber's were
  // not, usage is still lost by the restart and the reason is given.
  if (read.front().node && read.front().subscribers_read()) co_return std::nullopt;
  const std::string reason = std::string(what) + "前未能读取流量，上次读取之后的用量未计入";
  log_event(db, own_event("node", node.id, node.name, "sync", false, reason));
  co_return reason;
}

awaitable<bool> sync_node_traffic(Database& db, RelayAccess& relay, std::ostream& console, const Server& server,
                                  const Node& node) {
  const std::unique_ptr<ServerLink> link = relay.link(server);
  co_return co_await sync_node_traffic(db, *link, relay.settings(), console, node);
}

namespace {

void count_nodes(SyncCounts& counts, const std::vector<std::optional<CounterRead>>& reads) {
  // The nested conditional picks one of the three fields and the increment applies to it. An empty
  // entry is a node without a server: one empty, one stored and one failed read add 1 to skipped,
  // success and failed.
  for (const std::optional<CounterRead>& r : reads) ++(!r ? counts.skipped : r->node ? counts.success : counts.failed);
}

void count_subscribers(SubscriberSyncCounts& counts, const std::vector<std::optional<CounterRead>>& reads) {
  for (const std::optional<CounterRead>& r : reads) {
    if (!r) continue;
    counts.success += r->subscribers_stored;
    // A read of 5 subscribers with 3 stored adds 3 to success and 2 to failed. Empty entries carry
    // no numbers, so callers count those nodes' subscribers from storage.
    counts.failed += r->subscribers - r->subscribers_stored;
  }
}

}  // namespace

awaitable<SyncCounts> sync_all_nodes_traffic(Database& db, RelayAccess& relay, std::ostream& console,
                                             std::size_t parallelism, FleetLinks* shared_links) {
  const std::vector<Node> nodes = db::select<Node>(db, "WHERE status = ? ORDER BY id", NodeStatus::RUNNING);
  FleetScope scope("node_traffic_sync", relay, shared_links);
  SyncCounts counts;
  count_nodes(counts, co_await read_fleet_counters(db, relay, console, scope, nodes, parallelism));
  co_return counts;
}

awaitable<SubscriberSyncCounts> sync_all_subscribers_traffic(Database& db, RelayAccess& relay,
                                                             std::size_t parallelism, FleetLinks* shared_links) {
  // Nodes without an enabled subscriber are left out, which saves a read that could add nothing to
  // these counts.
  const std::vector<Node> nodes = db::select<Node>(
      db, "WHERE status = ? AND id IN (SELECT node_id FROM subscribers WHERE is_enabled = 1) ORDER BY id",
      NodeStatus::RUNNING);
  FleetScope scope("subscriber_traffic_sync", relay, shared_links);
  std::ostringstream unused;  // failures are counted
  const std::vector<std::optional<CounterRead>> reads =
      co_await read_fleet_counters(db, relay, unused, scope, nodes, parallelism);
  SubscriberSyncCounts counts;
  count_subscribers(counts, reads);
  // A node without a server: none of its subscribers was read.
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (!reads[i])
      counts.failed += db::count<Subscriber>(db, "WHERE node_id = ? AND is_enabled = 1", nodes[i].id);
  co_return counts;
}

awaitable<std::vector<std::int64_t>> check_and_stop_exceeded_nodes(Database& db, RelayAccess& relay,
                                                                  std::ostream& console, std::size_t parallelism,
                                                                  FleetLinks* shared_links,
                                                                  const ServerFilter& servers_covered) {
  // Taken once, before the write, so a node cannot pass or fail by its place in the loop.
  const DateTime now = DateTime::now();
  std::vector<Node> marked;
  std::vector<std::string> reasons;
  db.write([&] {
    for (Node& n : db::select<Node>(db, "WHERE status = ? AND " + servers_covered.nodes_condition() + " ORDER BY id",
                                    NodeStatus::RUNNING)) {
      const traffic_rules::LimitDecision d = traffic_rules::check_limits(n.expire_at, now, n.traffic_limit, n.traffic_total);
      if (!d.stop()) continue;
      // Both flags may be set in one pass. They are only ever raised here; a node within its
      // limits is skipped above and keeps the flags it has.
      if (d.expired) n.is_expired = true;
      if (d.over_limit) n.is_traffic_exceeded = true;
      db::update(db, n);
      // marked and reasons stay in step: the stop coroutine uses one index for both.
      marked.push_back(n);
      reasons.emplace_back(d.reason());
    }
  });
  const std::map<std::int64_t, Server> servers = servers_of(db, marked);
  FleetScope scope("node_limit_check", relay, shared_links);
  const std::function<awaitable<bool>(std::size_t)> stop = [&](std::size_t i) -> awaitable<bool> {
    const Node& n = marked[i];
    auto s = servers.find(n.server_id);
    if (s == servers.end()) co_return false;  // keeps its flags, not stopped
    ServerLink& link = scope.links().to(s->second);
    // Held through the read, the stop and the status change. Without it a configuration push for
    // the same node could restart the service between the stop and the moment STOPPED is stored.
    KeyedSequencer::Turn turn = co_await relay.node_turn(n.id);
    // The result is dropped because a failed read is already recorded as an event on the node, and
    // it must not keep an exceeded node running.
    co_await read_before_restart(db, link, relay.settings(), n, "自动停止");
    const std::string command = node_scripts::stop_command(n.id);
    const CommandOutcome outcome = co_await link.command(command, kStopLimit);
    // The row keeps status RUNNING with its flags set, so the next limit check selects it and
    // tries again.
    if (!outcome.success) {
      console << "自动停止节点 " << n.id << " 失败: 停止服务失败: " << outcome.err << std::endl;
      log_event(db,
                own_event("node", n.id, n.name, "auto-stop", false, reasons[i] + "; 停止服务失败: " + outcome.err));
      co_return false;
    }
    db.write([&] {
      // Changes just the status on the row as it is now, not the copy loaded before the remote
      // work, so counters stored by the read above are kept. The marks restart only when the row
      // was still there to update.
      if (db::update_current<Node>(db, n.id, [](Node& row) { row.status = NodeStatus::STOPPED; }))
        db::restart_counting(db, n.id);  // the stopped process counts from zero when started again
    });
    console << "节点 " << n.id << " (" << n.name << ") 已自动停止: " << reasons[i] << std::endl;
    log_event(db, own_event("node", n.id, n.name, "auto-stop", true, reasons[i]));
    co_return true;
  };
  const std::vector<bool> stopped = co_await for_each_by_server<bool>(scope, server_keys(marked), stop, parallelism);
  std::vector<std::int64_t> ids;
  // Results follow the order of marked, which was selected by id. With nodes 2, 5 and 9 and a
  // failed stop on 5, the answer is 2, 9 whichever stop finished first.
  for (std::size_t i = 0; i < marked.size(); ++i)
    if (stopped[i]) ids.push_back(marked[i].id);
  co_return ids;
}

awaitable<void> reset_node_traffic(Database& db, RelayAccess& relay, const Server& server, const Node& node) {
  const std::unique_ptr<ServerLink> link = relay.link(server);
  // Its outcome does not matter: the stored counters restart anyway.
  const std::string script = traffic_scripts::reset_script(stats_port_of_node(relay.settings(), node));
  co_await link->script(script, kStatsLimit);
  // The marks stay: whether or not Xray reset its counters, the next read
  // then adds only what came after this moment (a reset Xray reads below
  // its mark and is taken whole).
  db::update_current<Node>(db, node.id, [](Node& n) {
    // Applied after the remote run to the current row, so other columns changed meanwhile survive.
    // The status and the expired flag are left alone: a node stopped for its traffic stays stopped
    // until something starts it.
    n.traffic_up = n.traffic_down = n.traffic_total = 0;
    n.is_traffic_exceeded = false;
    n.last_traffic_sync = DateTime::now();
  });
}

awaitable<CommandOutcome> diagnose_node_traffic(RelayAccess& relay, const Server& server, const Node& node) {
  const std::unique_ptr<ServerLink> link = relay.link(server);
  const std::string script = traffic_scripts::diagnosis_script(node.id, stats_port_of_node(relay.settings(), node));
  // The outcome goes back untouched, failures included, and nothing is stored. The link lives in
  // this frame, so its connection is dropped once the script has ended.
  co_return co_await link->script(script, kStatsLimit);
}

namespace {

// Runs `one` over `nodes` grouped by server and folds the outcomes (an error
// text, or nothing for a success) into a report in node order.
awaitable<FleetReport> fleet_report(FleetScope& scope, const std::vector<Node>& nodes,
                                    const std::function<awaitable<std::optional<std::string>>(std::size_t)>& one,
                                    std::size_t parallelism) {
  FleetReport report;
  // Each outcome sits at its node's index, however the servers' work interleaved. For nodes 4, 6
  // and 8 where only 6 gives a text, the report has success 2, failed 1 and one entry for 6.
  const auto outcomes =
      co_await for_each_by_server<std::optional<std::string>>(scope, server_keys(nodes), one, parallelism);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!outcomes[i]) {
      ++report.success;
    } else {
      ++report.failed;
      report.failed_nodes.push_back({nodes[i].id, nodes[i].name, *outcomes[i]});
    }
  }
  co_return report;
}

}  // namespace

awaitable<std::optional<FleetReport>> restart_stopped_nodes(Database& db, RelayAccess& relay,
                                                           std::size_t parallelism) {
  // Nodes without a server row are left out of the run: they count nowhere.
  std::vector<Node> nodes = db::select<Node>(db, "WHERE status = ? ORDER BY id", NodeStatus::STOPPED);
  // Tested before nodes without a server are removed. If every stopped node lacks a server, the
  // answer is a report of zeros and not nothing.
  if (nodes.empty()) co_return std::nullopt;
  const std::map<std::int64_t, Server> servers = servers_of(db, nodes);
  // Must precede the run: the coroutine calls servers.at() for each index, which would throw for a
  // missing server, and the report counts whatever remains in the list.
  std::erase_if(nodes, [&](const Node& n) { return !servers.count(n.server_id); });
  FleetScope scope("node_restart_all", relay, nullptr);
  const std::function<awaitable<std::optional<std::string>>(std::size_t)> one =
      [&](std::size_t i) -> awaitable<std::optional<std::string>> {
    try {
      co_await restart_node(db, relay, scope.links().to(servers.at(nodes[i].server_id)), nodes[i]);
      // An empty optional means success to fleet_report; a DeployError becomes the text shown for
      // this node, and the other nodes carry on.
      co_return std::nullopt;
    } catch (const DeployError& e) {
      co_return std::string(e.what());
    }
  };
  co_return co_await fleet_report(scope, nodes, one, parallelism);
}

awaitable<std::optional<FleetReport>> restore_all_node_configs(Database& db, RelayAccess& relay,
                                                              std::size_t parallelism) {
  // Nodes of every status are taken, unlike the restart, which selects stopped ones.
  const std::vector<Node> nodes = db::select<Node>(db, "ORDER BY id");
  if (nodes.empty()) co_return std::nullopt;
  const std::map<std::int64_t, Server> servers = servers_of(db, nodes);
  FleetScope scope("node_restore_all", relay, nullptr);
  const std::function<awaitable<std::optional<std::string>>(std::size_t)> one =
      [&](std::size_t i) -> awaitable<std::optional<std::string>> {
    auto s = servers.find(nodes[i].server_id);
    // Here a missing server is a failure with an entry of its own, so success and failed add up to
    // the number of nodes.
    if (s == servers.end()) co_return std::string("缺少服务器配置");
    try {
      co_await restore_node_config(db, relay, scope.links().to(s->second), nodes[i]);
      co_return std::nullopt;
    } catch (const DeployError& e) {
      co_return std::string(e.what());
    }
  };
  co_return co_await fleet_report(scope, nodes, one, parallelism);
}

awaitable<TrafficRound> run_traffic_round(Database& db, RelayAccess& relay, std::ostream& console,
                                         std::size_t parallelism) {
  // Per server, from start to end on one connection: read its running
  // nodes (their subscribers in the same read), stop those over their
  // limits, disable subscribers over theirs and push their nodes. A slow
  // server holds up only its own part.
  const std::vector<Node> running = db::select<Node>(db, "WHERE status = ? ORDER BY id", NodeStatus::RUNNING);
  // Not limited to running nodes: a subscriber on a stopped node can expire too, and its document
  // must still be rewritten.
  const std::vector<Node> with_subscribers =
      db::select<Node>(db, "WHERE id IN (SELECT node_id FROM subscribers WHERE is_enabled = 1) ORDER BY id");
  // The same server may appear many times, once per node of either list; for_each_server calls the
  // part with a server id and its indexes, so repeats only lengthen that index list.
  std::vector<std::int64_t> keys = server_keys(running);
  for (const Node& n : with_subscribers) keys.push_back(n.server_id);
  std::map<std::int64_t, Server> servers = servers_of(db, running);
  // merge moves over servers not yet in the map and leaves the rest, so a server found by both
  // queries keeps its first entry.
  servers.merge(servers_of(db, with_subscribers));
  // Keeps servers.at() in the part below from throwing; nodes of the removed servers are dealt
  // with after the parallel run.
  std::erase_if(keys, [&](std::int64_t id) { return !servers.count(id); });

  std::map<std::int64_t, std::vector<Node>> running_by_server;
  for (const Node& n : running) running_by_server[n.server_id].push_back(n);

  TrafficRound round;
  FleetScope scope("traffic_round", relay, nullptr);
  const std::function<awaitable<void>(std::int64_t, const std::vector<std::size_t>&)> part =
      [&](std::int64_t server_id, const std::vector<std::size_t>&) -> awaitable<void> {
    const auto found = running_by_server.find(server_id);
    const std::vector<Node> none;
    // A server may be here just for subscribers of stopped nodes. It then has no entry in the map,
    // and the empty list lets the read and the checks below run unchanged.
    const std::vector<Node>& mine = found == running_by_server.end() ? none : found->second;
    std::vector<std::optional<CounterRead>> reads;
    // The results are wrapped in optionals to fit the counting helpers. None is empty here, since
    // this server exists, so the part adds nothing to skipped.
    for (const CounterRead& r : co_await read_and_store_counters(db, scope.links().to(servers.at(server_id)),
                                                                 relay.settings(), console, mine))
      reads.emplace_back(r);
    count_nodes(round.nodes, reads);
    count_subscribers(round.subscribers, reads);
    // Narrows both checks to this server, so parallel parts do not judge each other's rows before
    // their counters are read. One server at a time is enough, hence the parallelism of 1.
    const ServerFilter only = ServerFilter::only(server_id);
    // Runs before the subscriber check so that a node stopped here is stored as STOPPED by the
    // time a push looks at it; the push then writes the document without starting the service
    // again.
    for (std::int64_t id : co_await check_and_stop_exceeded_nodes(db, relay, console, 1, &scope.links(), only))
      round.stopped.push_back(id);
    for (std::int64_t id : co_await check_and_disable_subscribers(db, relay, 1, &scope.links(), only))
      round.disabled.push_back(id);
  };
  co_await for_each_server(scope, keys, part, parallelism);

  // The rest: running nodes whose server row is gone (skipped; their flags
  // are still set) and their subscribers, subscribers whose node is gone,
  // and what came on other servers while the round ran.
  std::vector<std::int64_t> covered;
  // Takes servers from both queries, including those that host just stopped nodes with
  // subscribers, so the closing checks do not repeat their work.
  for (const auto& [id, server] : servers) covered.push_back(id);
  for (const Node& n : running)
    if (!servers.count(n.server_id)) {
      ++round.nodes.skipped;
      // These subscribers were not read by any part. A running node without a server and with 4
      // enabled subscribers adds 1 to skipped and 4 to the failed subscribers.
      round.subscribers.failed += db::count<Subscriber>(db, "WHERE node_id = ? AND is_enabled = 1", n.id);
    }
  const ServerFilter rest = ServerFilter::outside(covered);
  // No shared links are passed, since the filter selects rows outside the servers already visited;
  // connections needed here are opened by the check's own scope. Results are appended to those of
  // the parts.
  for (std::int64_t id : co_await check_and_stop_exceeded_nodes(db, relay, console, parallelism, nullptr, rest))
    round.stopped.push_back(id);
  for (std::int64_t id : co_await check_and_disable_subscribers(db, relay, parallelism, nullptr, rest))
    round.disabled.push_back(id);
  // Parts append as they finish, so the lists are in no fixed order until sorted: ids 8, 3 from
  // one server and 5 from another become 3, 5, 8.
  std::sort(round.stopped.begin(), round.stopped.end());
  std::sort(round.disabled.begin(), round.disabled.end());
  co_return round;
}

awaitable<void> run_traffic_schedule(Database& db, RelayAccess& relay, ProgressFactory each_run,
                                     std::chrono::seconds interval, std::size_t parallelism) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    // Set after the previous round has ended, so the interval is the pause between rounds and not
    // their period: with 300 seconds and a round of 40, starts lie 340 seconds apart. The first
    // round also waits one interval.
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    // Obtained before the try so that the handler can still finish it when the round throws.
    std::shared_ptr<Progress> progress = each_run();
    try {
      const TrafficRound r = co_await run_traffic_round(db, relay, progress->console(), parallelism);
      std::string summary = "同步成功 " + std::to_string(r.nodes.success) + " 个, 失败 " +
                            std::to_string(r.nodes.failed) + " 个, 跳过 " + std::to_string(r.nodes.skipped) +
                            " 个, 已停止 " + std::to_string(r.stopped.size()) + " 个节点; 订阅用户同步成功 " +
                            std::to_string(r.subscribers.success) + " 个, 失败 " +
                            std::to_string(r.subscribers.failed) + " 个, 已禁用 " + std::to_string(r.disabled.size()) +
                            " 个";
      traffic_log().info("定时流量检查: " + summary);
      // Reached just when the round returned, so after a failed round the gauge keeps the time of
      // the last completed one. Individual node failures do not prevent the update.
      metrics::traffic_round_last().set(DateTime::now().to_unix_local());
      metrics::traffic_round_nodes_failed().set(r.nodes.failed + r.subscribers.failed);
      // Skipped nodes do not make the run a failure, though their enabled subscribers, counted as
      // failed, do. The summary is moved here, after the log line has used it.
      progress->finish(r.nodes.failed + r.subscribers.failed == 0, std::move(summary));
    } catch (const std::exception& e) {
      // A round that throws is counted and reported, and the loop goes on to the next interval;
      // letting the exception out would end the schedule.
      metrics::traffic_round_failures().inc();
      traffic_log().exception("定时流量检查失败");
      progress->finish(false, std::string("定时流量检查失败: ") + e.what());
    }
  }
}

awaitable<void> run_history_upkeep(Database& db, int keep_days) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    try {
      // Compaction is one write, and pruning follows separately. If compaction throws, pruning is
      // left for the next pass and the failure is logged.
      db.write([&] { db::compact_traffic_history(db, std::time(nullptr), keep_days); });
      db::prune_events(db, kEventsKept);
    } catch (const std::exception&) {
      traffic_log().exception("流量历史整理失败");
    }
    // Set outside the try, so a failed pass waits as well and does not loop at once. The work
    // comes before the wait, which gives the first pass at start.
    timer.expires_after(std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace velmora::operations
