/*
 * Keeps traffic sums in one table that holds both hour rows (daily = 0) and day rows (daily = 1).
 * Recording adds to an hour row, and compaction later moves old hours into day rows. Queries sum
 * both sorts of row together, which is correct only while no traffic is present in both at once.
 */
#include "storage/traffic_history.hpp"

#include "storage/repository.hpp"

namespace velmora::db {

namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kHoursKept = 7 * kDay;

// The rows of `scope` as a condition; bind_scope binds its values.
std::string scope_condition(const HistoryScope& scope) {
  // `id` wins when both are set. The subquery yields node ids, so customer_id makes sense only
  // with HistoryOf::NODE. The number of placeholders must match what bind_scope binds.
  if (scope.id) return "kind = ? AND object_id = ?";
  if (scope.customer_id) return "kind = ? AND object_id IN (SELECT id FROM nodes WHERE customer_id = ?)";
  return "kind = ?";
}

// Returns the next free parameter index, 3 after a kind and an id or 2 after the kind alone, so
// that the caller can go on binding.
int bind_scope(SQLite::Statement& q, const HistoryScope& scope) {
  q.bind(1, static_cast<int>(scope.of));
  if (scope.id || scope.customer_id) {
    q.bind(2, static_cast<std::int64_t>(scope.id ? *scope.id : *scope.customer_id));
    return 3;
  }
  return 2;
}

}  // namespace

// Clears the local fields instead of rounding Unix seconds, which would miss the hour where the
// offset is not a whole number of hours. 14:37:52 becomes 14:00:00 local time.
std::int64_t hour_of(const DateTime& t) {
  DateTimeFields f = t.fields();
  f.minute = f.second = f.microsecond = 0;
  return DateTime::from_fields(f).to_unix_local();
}

void record_traffic(Database& db, HistoryOf of, std::int64_t id, std::int64_t up, std::int64_t down,
                    std::int64_t hour) {
  if (up == 0 && down == 0) return;
  // Reads within the same hour add up: 100 bytes and then 50 leave one row with 150. `daily` is
  // part of the key, so the hour starting at midnight and the sum of its day can coexist.
  execute(db,
          "INSERT INTO traffic_history (kind, object_id, daily, at, up, down) VALUES (?, ?, 0, ?, ?, ?) "
          "ON CONFLICT (kind, object_id, daily, at) DO UPDATE SET up = up + excluded.up, down = down + excluded.down",
          static_cast<int>(of), id, hour, up, down);
}

// The sums must be written before the hours are deleted, and both steps use the same cutoff, so
// exactly the summed rows go. The cutoff may fall inside a day: at 10:00 the hours 00 to 09 move
// into the day row, and a later run adds the others to it. Without a transaction around both, a
// stop in between would count those hours twice on the next run.
void compact_traffic_history(Database& db, std::int64_t now, int keep_days) {
  const std::int64_t week_ago = now - kHoursKept;
  // A local day's start as Unix seconds, whatever the offset on that day.
  execute(db,
          "INSERT INTO traffic_history (kind, object_id, daily, at, up, down) "
          "SELECT kind, object_id, 1, CAST(strftime('%s', date(at, 'unixepoch', 'localtime'), 'utc') AS INTEGER) AS day, "
          "sum(up), sum(down) FROM traffic_history WHERE daily = 0 AND at < ? GROUP BY kind, object_id, day "
          "ON CONFLICT (kind, object_id, daily, at) DO UPDATE SET up = up + excluded.up, down = down + excluded.down",
          week_ago);
  execute(db, "DELETE FROM traffic_history WHERE daily = 0 AND at < ?", week_ago);
  execute(db, "DELETE FROM traffic_history WHERE daily = 1 AND at < ?", now - keep_days * kDay);
}

void erase_traffic_history(Database& db, HistoryOf of, std::int64_t id) {
  execute(db, "DELETE FROM traffic_history WHERE kind = ? AND object_id = ?", static_cast<int>(of), id);
}

std::vector<HistoryPoint> traffic_history(Database& db, const HistoryScope& scope, std::int64_t from, std::int64_t to,
                                          HistoryStep step) {
  // Both forms put the year first and pad with zeros, so sorting the text sorts by time. When
  // clocks go back, the two hours with the same local label become one point.
  const std::string period = step == HistoryStep::DAY ? "date(at, 'unixepoch', 'localtime')"
                                                      : "strftime('%Y-%m-%d %H:00', at, 'unixepoch', 'localtime')";
  SQLite::Statement q(db.connection(), "SELECT " + period + " AS period, sum(up), sum(down) FROM traffic_history WHERE " +
                                           scope_condition(scope) + " AND at >= ? AND at < ? GROUP BY period ORDER BY period");
  // The range follows the scope's values, whose number varies. A row belongs to the range by its
  // start alone, so a day row counts whole or not at all.
  const int next = bind_scope(q, scope);
  q.bind(next, static_cast<std::int64_t>(from));
  q.bind(next + 1, static_cast<std::int64_t>(to));
  std::vector<HistoryPoint> out;
  while (q.executeStep()) out.push_back({q.getColumn(0).getString(), q.getColumn(1).getInt64(), q.getColumn(2).getInt64()});
  return out;
}

std::vector<HistoryTotal> top_nodes(Database& db, std::int64_t from, std::int64_t to, int limit) {
  // Equal sums are ordered by id, so that the same data always gives the same list.
  SQLite::Statement q(db.connection(),
                      "SELECT object_id, sum(up), sum(down) FROM traffic_history WHERE kind = ? AND at >= ? AND at < ? "
                      "GROUP BY object_id ORDER BY sum(up) + sum(down) DESC, object_id LIMIT ?");
  q.bind(1, static_cast<int>(HistoryOf::NODE));
  q.bind(2, static_cast<std::int64_t>(from));
  q.bind(3, static_cast<std::int64_t>(to));
  q.bind(4, limit);
  std::vector<HistoryTotal> out;
  while (q.executeStep()) out.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getInt64(), q.getColumn(2).getInt64()});
  return out;
}

}  // namespace velmora::db
