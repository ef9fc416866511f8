/*
 * Writes events to the event_trail table and reads them back as filtered pages, as the latest
 * failure per object, or prunes the oldest. Every read selects kColumns and turns rows into events
 * through read_event. The row id serves as the time order: newest first means highest id first,
 * and pruning cuts by id as well.
 */
#include "storage/event_trail.hpp"

#include "storage/repository.hpp"

namespace velmora::db {

namespace {

// read_event picks columns by position, so a change of order here must be made there too.
constexpr const char* kColumns = "id, created_at, object_type, object_id, object_name, action, ok, reason, ip_address";

TrailEvent read_event(SQLite::Statement& q) {
  TrailEvent e;
  e.id = q.getColumn(0).getInt64();
  // A time that can't be parsed becomes a default DateTime, so one bad row doesn't make the whole
  // listing fail.
  e.at = DateTime::parse_db(q.getColumn(1).getString()).value_or(DateTime{});
  e.object_type = q.getColumn(2).getString();
  if (!q.getColumn(3).isNull()) e.object_id = q.getColumn(3).getInt64();
  e.object_name = q.getColumn(4).getString();
  e.action = q.getColumn(5).getString();
  e.ok = q.getColumn(6).getInt() != 0;
  e.reason = q.getColumn(7).getString();
  e.address = q.getColumn(8).getString();
  return e;
}

}  // namespace

void record_event(Database& db, TrailEvent e) {
  db.write([&] {
    // The id is left out for SQLite to assign; whatever the caller put in e.id and e.at is
    // ignored.
    execute(db,
            "INSERT INTO event_trail (created_at, object_type, object_id, object_name, action, ok, reason, "
            "ip_address) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            DateTime::now(), e.object_type, e.object_id, e.object_name, e.action, e.ok, e.reason, e.address);
  });
}

TrailPage list_events(Database& db, const TrailQuery& query) {
  // The condition that is always true lets each filter be appended with AND, whichever come first.
  std::string where = " WHERE 1 = 1";
  if (query.object_type) where += " AND object_type = ?";
  if (query.object_id) where += " AND object_id = ?";
  if (query.ok) where += " AND ok = ?";
  if (query.action) where += " AND action = ?";
  // Must test the filters in the same order as the text above. Returns the next free index: with
  // object_type and ok set it gives 3, so LIMIT is parameter 3 and OFFSET 4.
  auto bind = [&](SQLite::Statement& q) {
    int i = 1;
    if (query.object_type) q.bind(i++, *query.object_type);
    if (query.object_id) q.bind(i++, static_cast<std::int64_t>(*query.object_id));
    if (query.ok) q.bind(i++, *query.ok ? 1 : 0);
    if (query.action) q.bind(i++, *query.action);
    return i;
  };
  TrailPage page;
  SQLite::Statement count(db.connection(), "SELECT count(*) FROM event_trail" + where);
  bind(count);
  if (count.executeStep()) page.total = count.getColumn(0).getInt64();
  SQLite::Statement q(db.connection(), std::string("SELECT ") + kColumns + " FROM event_trail" + where +
                                           " ORDER BY id DESC LIMIT ? OFFSET ?");
  const int next = bind(q);
  q.bind(next, static_cast<std::int64_t>(query.page_size));
  // Pages count from 1: page 3 of size 50 skips 100 rows.
  q.bind(next + 1, static_cast<std::int64_t>((query.page - 1) * query.page_size));
  while (q.executeStep()) page.items.push_back(read_event(q));
  return page;
}

std::map<std::int64_t, TrailEvent> last_failures(Database& db, const std::string& object_type,
                                                 const std::vector<std::int64_t>& ids) {
  std::map<std::int64_t, TrailEvent> out;
  SQLite::Statement q(db.connection(), std::string("SELECT ") + kColumns +
                                           " FROM event_trail WHERE object_type = ? AND object_id = ? AND ok = 0 "
                                           "ORDER BY id DESC LIMIT 1");
  for (std::int64_t id : ids) {
    // One prepared statement serves all ids; SQLite refuses new bindings on a stepped statement
    // until it is reset.
    q.reset();
    q.bind(1, object_type);
    q.bind(2, static_cast<std::int64_t>(id));
    if (q.executeStep()) out.emplace(id, read_event(q));
  }
  return out;
}

void prune_events(Database& db, std::int64_t keep) {
  // Counts back in ids, not rows: with a highest id of 1000 and `keep` 200, ids up to 800 go. On
  // an empty table max(id) is NULL, the comparison is never true and nothing is deleted.
  db.write([&] { execute(db, "DELETE FROM event_trail WHERE id <= (SELECT max(id) FROM event_trail) - ?", keep); });
}

}  // namespace velmora::db
