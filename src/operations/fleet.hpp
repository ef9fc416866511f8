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
