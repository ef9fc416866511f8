/*
 * Reads traffic counters from servers and books what has grown into node and subscriber rows. One
 * script run covers all given nodes of a server, and its output is split into a reading per node;
 * each node is then stored in a write block of its own. The fleet variant groups nodes by server,
 * stores through the same path and puts the results back in the caller's order, while
 * read_node_counters reads without storing. Rows hold running totals and marks hold the last raw
 * reading, so both have to move together or the next read would count the same growth again.
 */
#include "operations/counter_reads.hpp"

#include <functional>
#include <map>
#include <ostream>
#include <string>

#include "core/logging/manager.hpp"
#include "operations/event_log.hpp"
#include "operations/node_document.hpp"
#include "storage/models/server.hpp"
#include "storage/models/subscriber.hpp"
#include "storage/repository.hpp"
#include "storage/traffic_history.hpp"
#include "storage/traffic_marks.hpp"
#include "traffic/traffic_rules.hpp"
#include "traffic/traffic_scripts.hpp"

namespace velmora::operations {
namespace {

// A node's read takes a few seconds at most; a server's run gets this much
// and as much again per node (the Xray client gives up on a query after 3 s).
constexpr int kStatsLimit = 30;
constexpr int kStatsLimitPerNode = 3;

logging::Logger& traffic_log() { return logging::get_logger("traffic_service"); }

// The node's counters after the read; false when its row is gone.
bool store_node_counters(Database& db, std::int64_t node_id, const traffic_rules::StatsReply& reply) {
  // Loaded afresh because the caller's copy dates from before the remote read, and the growth must
  // be added to the current totals.
  std::optional<Node> n = db::find<Node>(db, node_id);
  if (!n) return false;
  // Nodes deployed by older versions have no marks: their stored counters
  // are the last raw reading.
  const db::TrafficMarks marks = db::node_marks(db, n->id).value_or(db::TrafficMarks{n->traffic_up, n->traffic_down});
  // With 1000 stored, a mark of 400 and a reading of 550, the growth of 150 makes the total 1150
  // and the mark becomes 550.
  const traffic_rules::Accounting after =
      traffic_rules::carry_over({{n->traffic_up, n->traffic_down}, {marks.up, marks.down}}, reply);
  // History receives the difference between new and stored totals, so this has to come before the
  // fields are overwritten below.
  db::record_traffic(db, db::HistoryOf::NODE, n->id, after.counters.up - n->traffic_up,
                     after.counters.down - n->traffic_down, db::hour_of(DateTime::now()));
  n->traffic_up = after.counters.up;
  n->traffic_down = after.counters.down;
  n->traffic_total = after.counters.total();
  n->last_traffic_sync = DateTime::now();
  // Depends on the new traffic_total set above; the previous flag goes in as well, so the outcome
  // can depend on it.
  n->is_traffic_exceeded = traffic_rules::exceeded_after_read(n->is_traffic_exceeded, n->traffic_limit, n->traffic_total);
  db::update(db, *n);
  db::set_node_marks(db, n->id, {after.marks.up, after.marks.down});
  return true;
}

// Adds what grew since the marks onto each subscriber read (a user Xray did
// not list reads 0); gives how many of `subscribers` were stored.
std::int64_t store_user_counters(Database& db, std::int64_t node_id, const std::vector<Subscriber>& subscribers,
                                 const std::map<std::int64_t, traffic_rules::Counters>& read) {
  const std::map<std::int64_t, db::TrafficMarks> marks = db::subscriber_marks_of_node(db, node_id);
  std::int64_t stored = 0;
  for (const Subscriber& s : subscribers) {
    auto raw = read.find(s.id);
    const traffic_rules::Counters reading = raw == read.end() ? traffic_rules::Counters{} : raw->second;
    auto mark = marks.find(s.id);
    // Without a mark the last reading counts as zero, so a first reading of 70 is booked as 70 of
    // growth. Nodes differ: they fall back to their stored counters.
    const db::TrafficMarks last = mark == marks.end() ? db::TrafficMarks{} : mark->second;
    // Declared outside the lambda because the marks are written from it after the row update.
    traffic_rules::Accounting after;
    // Totals come from the row handed to the lambda, not from the listed copy `s`; the list only
    // supplies the ids.
    const bool present = db::update_current<Subscriber>(db, s.id, [&](Subscriber& row) {
      after = traffic_rules::carry_over({{row.traffic_up.value_or(0), row.traffic_down.value_or(0)}, {last.up, last.down}},
                                        {.ok = true, .up = reading.up, .down = reading.down});
      db::record_traffic(db, db::HistoryOf::SUBSCRIBER, s.id, after.counters.up - row.traffic_up.value_or(0),
                         after.counters.down - row.traffic_down.value_or(0), db::hour_of(DateTime::now()));
      row.traffic_up = after.counters.up;
      row.traffic_down = after.counters.down;
      row.traffic_total = after.counters.total();
      row.last_traffic_sync = DateTime::now();
    });
    // The row is gone, so `after` was never filled in; storing marks from it would be meaningless,
    // and the subscriber is not counted.
    if (!present) continue;
    db::set_subscriber_marks(db, s.id, {after.marks.up, after.marks.down});
    ++stored;
  }
  return stored;
}

// One run over `nodes`, all on the server of `link`; a reading per node.
awaitable<std::map<std::int64_t, traffic_rules::NodeReading>> read_server(ServerLink& link, const Settings& settings,
                                                                          const std::vector<Node>& nodes) {
  std::vector<traffic_scripts::NodeStatsQuery> queries;
  std::vector<std::int64_t> ids;
  for (const Node& n : nodes) {
    queries.push_back({n.id, stats_port_of_node(settings, n)});
    ids.push_back(n.id);
  }
  // One node gets 30 seconds, four get 30 + 3 * 3 = 39. `nodes` must not be empty, since size() -
  // 1 is unsigned and would wrap; one caller returns early on an empty list and the other passes
  // exactly one node.
  const int limit = kStatsLimit + kStatsLimitPerNode * static_cast<int>(nodes.size() - 1);
  const CommandOutcome run = co_await link.script(traffic_scripts::server_stats_script(queries), limit);
  // The ids go in along with the output because callers look nodes up with at(), which needs an
  // entry for each id asked for, even after a failed run.
  std::map<std::int64_t, traffic_rules::NodeReading> readings =
      traffic_rules::parse_server_stats_reply(ids, run.out, run.err, run.success);
  for (const auto& [id, reading] : readings)
    for (const traffic_rules::LogLine& line : reading.node.log) traffic_log().log(line.level, line.text);
  co_return readings;
}

}  // namespace

awaitable<std::vector<CounterRead>> read_and_store_counters(Database& db, ServerLink& link, const Settings& settings,
                                                            std::ostream& console, const std::vector<Node>& nodes) {
  std::vector<CounterRead> results(nodes.size());
  if (nodes.empty()) co_return results;
  const std::map<std::int64_t, traffic_rules::NodeReading> readings = co_await read_server(link, settings, nodes);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Node& node = nodes[i];
    const traffic_rules::NodeReading& reading = readings.at(node.id);
    try {
      // A write block per node means that a failure on one node leaves the others' stored counters
      // alone, and the loop goes on.
      db.write([&] {
        const std::vector<Subscriber> subscribers =
            db::select<Subscriber>(db, "WHERE node_id = ? AND is_enabled = 1 ORDER BY id", node.id);
        results[i].subscribers = static_cast<std::int64_t>(subscribers.size());
        // Leaves the lambda, not the coroutine. The number of enabled subscribers is already in
        // the result, so the caller still learns how many were due.
        if (!reading.node.ok) return;
        results[i].node = store_node_counters(db, node.id, reading.node);
        // Node counters can be good while the user list was not read. Subscribers are then left
        // untouched, because a user absent from the list would otherwise be booked as reading 0.
        if (reading.users_read) results[i].subscribers_stored = store_user_counters(db, node.id, subscribers, reading.users);
      });
    } catch (const std::exception& e) {
      // The block may have filled these in before it threw, so they are reset to report nothing as
      // stored.
      results[i].node = false;
      results[i].subscribers_stored = 0;
      console << "同步节点 " << node.id << " 流量失败: " << e.what() << std::endl;
      // Written after the failed block has ended, so the event is not part of the work that was
      // given up.
      log_event(db, own_event("node", node.id, node.name, "sync", false, std::string("同步流量失败: ") + e.what()));
    }
  }
  co_return results;
}

awaitable<std::vector<std::optional<CounterRead>>> read_fleet_counters(Database& db, RelayAccess& relay,
                                                                       std::ostream& console, FleetScope& scope,
                                                                       const std::vector<Node>& nodes,
                                                                       std::size_t parallelism) {
  const std::map<std::int64_t, Server> servers = servers_of(db, nodes);
  std::vector<std::optional<CounterRead>> results(nodes.size());
  // Captures locals by reference and is itself a coroutine, so both the closure and those locals
  // must outlive every part; awaiting for_each_server in this frame ensures that.
  const std::function<awaitable<void>(std::int64_t, const std::vector<std::size_t>&)> part =
      [&](std::int64_t server_id, const std::vector<std::size_t>& indexes) -> awaitable<void> {
    auto s = servers.find(server_id);
    // The server's row is missing: its nodes keep an empty optional, which sets them apart from
    // nodes whose read was tried.
    if (s == servers.end()) co_return;
    std::vector<Node> mine;
    for (std::size_t i : indexes) mine.push_back(nodes[i]);
    const std::vector<CounterRead> read =
        co_await read_and_store_counters(db, scope.links().to(s->second), relay.settings(), console, mine);
    // Position k in `read` matches position k in `indexes`: for indexes {0, 3}, read[1] lands in
    // results[3].
    for (std::size_t k = 0; k < indexes.size(); ++k) results[indexes[k]] = read[k];
  };
  co_await for_each_server(scope, server_keys(nodes), part, parallelism);
  co_return results;
}

awaitable<std::optional<traffic_rules::NodeReading>> read_node_counters(ServerLink& link, const Settings& settings,
                                                                        const Node& node) {
  // A named local, since read_server keeps only a reference to the list while it is suspended.
  const std::vector<Node> nodes{node};
  std::map<std::int64_t, traffic_rules::NodeReading> readings = co_await read_server(link, settings, nodes);
  traffic_rules::NodeReading& reading = readings.at(node.id);
  // A failed node read gives nothing at all, even if the reading holds log lines; read_server has
  // already logged those.
  if (!reading.node.ok) co_return std::nullopt;
  co_return std::move(reading);
}

}  // namespace velmora::operations
