#pragma once
// Work on many nodes at once, grouped by relay server: one SSH connection per
// server (a ServerLink of the operation's FleetLinks), that server's nodes
// side by side on it, at most `parallelism` servers at once. Results come
// back in the nodes' order, so answers read as a sequential run's would.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/grouped_runner.hpp"
#include "operations/relay_access.hpp"
#include "storage/database.hpp"
#include "storage/models/node.hpp"
#include "storage/models/server.hpp"

namespace velmora::operations {

// The links of a fleet operation: those of a run that spans several
// operations (the interval run), or the operation's own, each closed as
// soon as its server's part ends.
// Each scope's time, from its start to its end, is measured under the
// operation's name.
class FleetScope {
 public:
  FleetScope(const char* operation, RelayAccess& relay, FleetLinks* shared)
      : own_(relay), links_(shared ? *shared : own_), owned_(!shared), operation_(operation) {}
  ~FleetScope();
  FleetScope(const FleetScope&) = delete;
  FleetScope& operator=(const FleetScope&) = delete;
  FleetLinks& links() { return links_; }
  void server_done(std::int64_t server_id) {
    if (owned_) own_.close(server_id);
  }

 private:
  FleetLinks own_;
  FleetLinks& links_;
  bool owned_;
  const char* operation_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// The server of each of `nodes`, in order: the keys of for_each_by_server.
std::vector<std::int64_t> server_keys(const std::vector<Node>& nodes);

// The servers of `nodes` as they are now, by id (a node whose server row is
// gone has none).
std::map<std::int64_t, Server> servers_of(Database& db, const std::vector<Node>& nodes);

// Calls `part(server_id, indexes)` once per server of `server_ids` (the
// server of item i) with the indexes of that server's items in order, at
// most `parallelism` servers at once: one server's work from its start to
// its end, never waiting for another's.
awaitable<void> for_each_server(
    FleetScope& scope, const std::vector<std::int64_t>& server_ids,
    const std::function<awaitable<void>(std::int64_t server_id, const std::vector<std::size_t>& indexes)>& part,
    std::size_t parallelism);

// Which servers' nodes a fleet operation covers: every server, one server
// (its part of the interval round), or every server outside a list (the
// round's rest: nodes whose server row is gone, and servers that got their
// first nodes while the round ran).
class ServerFilter {
 public:
  static ServerFilter all() { return ServerFilter(Kind::kAll, {}); }
  static ServerFilter only(std::int64_t server_id) { return ServerFilter(Kind::kOnly, {server_id}); }
  static ServerFilter outside(std::vector<std::int64_t> server_ids) {
    return ServerFilter(Kind::kOutside, std::move(server_ids));
  }
  // A condition for a WHERE clause on nodes (their server_id), and one on
  // subscribers (their node_id; a subscriber whose node is gone is outside
  // every server). Made of integers only.
  std::string nodes_condition() const;
  std::string subscribers_condition() const;

 private:
  enum class Kind { kAll, kOnly, kOutside };
  ServerFilter(Kind kind, std::vector<std::int64_t> ids) : kind_(kind), ids_(std::move(ids)) {}
  std::string id_list() const;
  Kind kind_;
  std::vector<std::int64_t> ids_;
};

// Calls `one(i)` for every index of `server_ids` (the server of item i), the
// items of one server side by side; gives the results in item order.
template <class R>
awaitable<std::vector<R>> for_each_by_server(FleetScope& scope, const std::vector<std::int64_t>& server_ids,
                                             const std::function<awaitable<R>(std::size_t)>& one,
                                             std::size_t parallelism) {
  std::vector<std::optional<R>> results(server_ids.size());
  std::function<awaitable<void>(std::int64_t, const std::vector<std::size_t>&)> group =
      [&](std::int64_t server_id, const std::vector<std::size_t>& indexes) -> awaitable<void> {
    std::vector<std::function<awaitable<void>()>> tasks;
    for (const std::size_t i : indexes)
      tasks.push_back([&results, &one, i]() -> awaitable<void> { results[i] = co_await one(i); });
    co_await run_side_by_side(tasks);
    scope.server_done(server_id);
  };
  co_await run_per_key(server_ids, group, parallelism);
  std::vector<R> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back(std::move(*r));
  co_return out;
}

}  // namespace velmora::operations
