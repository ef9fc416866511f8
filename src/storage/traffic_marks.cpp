/*
 * Stores the last raw counter readings in one table for nodes and one for subscribers. Nothing is
 * compared here: callers fetch a mark, work out the growth and store the new reading. A missing
 * row means something different in each table, and restart_counting depends on that.
 */
#include "storage/traffic_marks.hpp"

#include "storage/repository.hpp"

namespace velmora::db {

// No row and a row of zeros are different answers; callers must not treat nullopt as zero.
std::optional<TrafficMarks> node_marks(Database& db, std::int64_t node_id) {
  SQLite::Statement q(db.connection(), "SELECT raw_up, raw_down FROM node_traffic_marks WHERE node_id = ?");
  q.bind(1, static_cast<std::int64_t>(node_id));
  if (!q.executeStep()) return std::nullopt;
  return TrafficMarks{q.getColumn(0).getInt64(), q.getColumn(1).getInt64()};
}

void set_node_marks(Database& db, std::int64_t node_id, TrafficMarks marks) {
  // Overwrites instead of adding, since a mark is a reading and not a sum; a lower value than
  // before is stored as it is.
  execute(db,
          "INSERT INTO node_traffic_marks (node_id, raw_up, raw_down, updated_at) VALUES (?, ?, ?, ?) "
          "ON CONFLICT (node_id) DO UPDATE SET raw_up = excluded.raw_up, raw_down = excluded.raw_down, "
          "updated_at = excluded.updated_at",
          node_id, marks.up, marks.down, DateTime::now());
}

void erase_node_marks(Database& db, std::int64_t node_id) {
  execute(db, "DELETE FROM node_traffic_marks WHERE node_id = ?", node_id);
}

std::map<std::int64_t, TrafficMarks> subscriber_marks_of_node(Database& db, std::int64_t node_id) {
  // The marks table is tied to a node only through subscribers, so marks whose subscriber row is
  // gone are not returned.
  SQLite::Statement q(db.connection(),
                      "SELECT m.subscriber_id, m.raw_up, m.raw_down FROM subscriber_traffic_marks m "
                      "JOIN subscribers s ON s.id = m.subscriber_id WHERE s.node_id = ?");
  q.bind(1, static_cast<std::int64_t>(node_id));
  std::map<std::int64_t, TrafficMarks> out;
  while (q.executeStep())
    out[q.getColumn(0).getInt64()] = TrafficMarks{q.getColumn(1).getInt64(), q.getColumn(2).getInt64()};
  return out;
}

void set_subscriber_marks(Database& db, std::int64_t subscriber_id, TrafficMarks marks) {
  execute(db,
          "INSERT INTO subscriber_traffic_marks (subscriber_id, raw_up, raw_down, updated_at) VALUES (?, ?, ?, ?) "
          "ON CONFLICT (subscriber_id) DO UPDATE SET raw_up = excluded.raw_up, raw_down = excluded.raw_down, "
          "updated_at = excluded.updated_at",
          subscriber_id, marks.up, marks.down, DateTime::now());
}

// The node's mark is set to zeros, not deleted, because a missing one means that its stored
// counters are the last reading. For subscribers a missing mark already means zero, so theirs are
// deleted. They are found through the subscribers table, so this must run while those rows still
// exist.
void restart_counting(Database& db, std::int64_t node_id) {
  set_node_marks(db, node_id, {});
  execute(db,
          "DELETE FROM subscriber_traffic_marks WHERE subscriber_id IN (SELECT id FROM subscribers WHERE node_id = ?)",
          node_id);
}

}  // namespace velmora::db
