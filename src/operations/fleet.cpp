/*
 * Groups the work of a fleet operation by server and builds the SQL conditions that limit it to
 * some servers. A FleetScope spans one operation: it supplies the links and records the duration
 * when it is destroyed.
 */
#include "operations/fleet.hpp"

#include "core/metrics.hpp"
#include "storage/repository.hpp"

namespace velmora::operations {

// Runs also when the operation leaves by an exception, so failed operations are measured too.
FleetScope::~FleetScope() {
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started_;
  metrics::histogram("velmora_fleet_operation_duration_seconds", "Time a fleet operation took, by operation",
                     {0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600}, {{"operation", operation_}})
      .observe(took.count());
}

std::vector<std::int64_t> server_keys(const std::vector<Node>& nodes) {
  std::vector<std::int64_t> keys;
  for (const Node& n : nodes) keys.push_back(n.server_id);
  return keys;
}

std::map<std::int64_t, Server> servers_of(Database& db, const std::vector<Node>& nodes) {
  std::map<std::int64_t, Server> out;
  // A server that was found is looked up once, however many nodes share it.
  for (const Node& n : nodes)
    if (!out.count(n.server_id))
      if (auto s = db::find<Server>(db, n.server_id)) out.emplace(n.server_id, *s);
  return out;
}

// Ids 3 and 5 give "(3,5)".
std::string ServerFilter::id_list() const {
  std::string list;
  for (std::int64_t id : ids_) list += (list.empty() ? "" : ",") + std::to_string(id);
  return "(" + list + ")";
}

std::string ServerFilter::nodes_condition() const {
  switch (kind_) {
    // front() relies on only() having put one id in the list.
    case Kind::kOnly: return "server_id = " + std::to_string(ids_.front());
    case Kind::kOutside: return "server_id NOT IN " + id_list();
    case Kind::kAll: break;
  }
  // True for every row, so callers can put it in a WHERE clause without a special case.
  return "1";
}

std::string ServerFilter::subscribers_condition() const {
  switch (kind_) {
    case Kind::kOnly: return "node_id IN (SELECT id FROM nodes WHERE server_id = " + std::to_string(ids_.front()) + ")";
    // Excluding the listed servers' nodes, rather than selecting the other nodes, keeps
    // subscribers whose node row is gone.
    case Kind::kOutside: return "node_id NOT IN (SELECT id FROM nodes WHERE server_id IN " + id_list() + ")";
    case Kind::kAll: break;
  }
  return "1";
}

awaitable<void> for_each_server(
    FleetScope& scope, const std::vector<std::int64_t>& server_ids,
    const std::function<awaitable<void>(std::int64_t server_id, const std::vector<std::size_t>& indexes)>& part,
    std::size_t parallelism) {
  const std::function<awaitable<void>(std::int64_t, const std::vector<std::size_t>&)> group =
      [&](std::int64_t server_id, const std::vector<std::size_t>& indexes) -> awaitable<void> {
    co_await part(server_id, indexes);
    // Only after the part has ended, or a link the scope owns would be closed while in use.
    scope.server_done(server_id);
  };
  co_await run_per_key(server_ids, group, parallelism);
}

}  // namespace velmora::operations
