#include "operations/fleet.hpp"

#include "core/metrics.hpp"
#include "storage/repository.hpp"

namespace velmora::operations {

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
  for (const Node& n : nodes)
    if (!out.count(n.server_id))
      if (auto s = db::find<Server>(db, n.server_id)) out.emplace(n.server_id, *s);
  return out;
}

}  // namespace velmora::operations
