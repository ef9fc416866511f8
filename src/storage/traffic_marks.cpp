#include "storage/traffic_marks.hpp"

#include "storage/repository.hpp"

namespace velmora::db {

std::optional<TrafficMarks> node_marks(Database& db, std::int64_t node_id) {
  SQLite::Statement q(db.connection(), "SELECT raw_up, raw_down FROM node_traffic_marks WHERE node_id = ?");
  q.bind(1, static_cast<std::int64_t>(node_id));
  if (!q.executeStep()) return std::nullopt;
  return TrafficMarks{q.getColumn(0).getInt64(), q.getColumn(1).getInt64()};
}

void set_node_marks(Database& db, std::int64_t node_id, TrafficMarks marks) {
  execute(db,
          "INSERT INTO node_traffic_marks (node_id, raw_up, raw_down, updated_at) VALUES (?, ?, ?, ?) "
          "ON CONFLICT (node_id) DO UPDATE SET raw_up = excluded.raw_up, raw_down = excluded.raw_down, "
          "updated_at = excluded.updated_at",
          node_id, marks.up, marks.down, DateTime::now());
}

void erase_node_marks(Database& db, std::int64_t node_id) {
  execute(db, "DELETE FROM node_traffic_marks WHERE node_id = ?", node_id);
}

}  // namespace velmora::db
