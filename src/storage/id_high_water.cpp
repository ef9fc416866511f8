/*
 * Hands out row ids that lie above both a stored mark and the table's present highest id, and then
 * raises the mark. The list kKept decides which tables take part, and for each it holds the
 * queries that seed the mark when create_id_high_water runs. Every change of a mark goes through
 * set_mark, which can raise it but not lower it. Reading the highest id and storing the new mark
 * are separate statements, so next_id relies on the caller's write transaction to keep another
 * connection from taking the same id.
 */
#include "storage/id_high_water.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <SQLiteCpp/Statement.h>

namespace velmora::db {
namespace {

// Each table whose ids are kept, with every query that gives an id naming
// one of its rows somewhere in the file. Kinds of the traffic history: 1 a
// node, 2 a subscriber. The trail and the task records name objects by the
// same type words.
struct Named {
  std::string_view table;
  // Slots without a query stay empty and are skipped when seeding; a ninth query for a table needs
  // a larger array.
  std::array<std::string_view, 8> where_named;
};

// A new column or record that names one of these tables' rows by id belongs here as well, but an
// entry added later has no effect on marks in files where the seeding step already ran.
constexpr Named kKept[] = {
    {"customers",
     {"SELECT max(customer_id) FROM servers", "SELECT max(customer_id) FROM socks5_proxies",
      "SELECT max(customer_id) FROM domains", "SELECT max(customer_id) FROM nodes",
      "SELECT max(object_id) FROM event_trail WHERE object_type = 'customer'",
      "SELECT max(target_id) FROM operation_logs WHERE target_type = 'CUSTOMER'"}},
    {"servers",
     {"SELECT max(server_id) FROM nodes", "SELECT max(object_id) FROM event_trail WHERE object_type = 'server'",
      "SELECT max(target_id) FROM operation_logs WHERE target_type = 'SERVER'"}},
    {"socks5_proxies",
     {"SELECT max(socks5_id) FROM nodes", "SELECT max(object_id) FROM event_trail WHERE object_type = 'socks5'",
      "SELECT max(target_id) FROM operation_logs WHERE target_type = 'SOCKS5'"}},
    {"domains",
     {"SELECT max(domain_id) FROM nodes", "SELECT max(object_id) FROM event_trail WHERE object_type = 'domain'",
      "SELECT max(target_id) FROM operation_logs WHERE target_type = 'DOMAIN'"}},
    {"nodes",
     {"SELECT max(node_id) FROM subscribers", "SELECT max(node_id) FROM node_traffic_marks",
      "SELECT max(object_id) FROM traffic_history WHERE kind = 1",
      "SELECT max(object_id) FROM event_trail WHERE object_type = 'node'",
      "SELECT max(target_id) FROM operation_logs WHERE target_type = 'NODE'"}},
    {"subscribers",
     {"SELECT max(subscriber_id) FROM subscriber_traffic_marks",
      "SELECT max(object_id) FROM traffic_history WHERE kind = 2",
      "SELECT max(object_id) FROM event_trail WHERE object_type = 'subscriber'"}},
};

// The task records' objects, by the same type words as the trail.
std::string_view trail_type(std::string_view table) {
  if (table == "customers") return "customer";
  if (table == "servers") return "server";
  if (table == "socks5_proxies") return "socks5";
  if (table == "domains") return "domain";
  if (table == "nodes") return "node";
  // Any name not matched above ends here, so a table added to kKept needs its own line or it would
  // be seeded from the subscribers' task records.
  return "subscriber";
}

// `bound`, when given, fills the query's first placeholder.
std::int64_t max_of(SQLite::Database& db, const std::string& sql, std::string_view bound = {}) {
  SQLite::Statement q(db, sql);
  if (!bound.empty()) q.bind(1, std::string(bound));
  // max() over no rows still yields one row, holding NULL; that and a missing row both count as 0,
  // below any id given out.
  if (!q.executeStep() || q.getColumn(0).isNull()) return 0;
  return q.getColumn(0).getInt64();
}

std::int64_t mark_of(SQLite::Database& db, std::string_view table) {
  return max_of(db, "SELECT last_id FROM id_high_water WHERE table_name = ?", table);
}

void set_mark(SQLite::Database& db, std::string_view table, std::int64_t id) {
  // The upsert keeps the larger value: with 40 stored, setting 25 leaves 40, while setting 41
  // raises it.
  SQLite::Statement s(db,
                      "INSERT INTO id_high_water (table_name, last_id) VALUES (?, ?) "
                      "ON CONFLICT (table_name) DO UPDATE SET last_id = max(last_id, excluded.last_id)");
  s.bind(1, std::string(table));
  s.bind(2, static_cast<std::int64_t>(id));
  s.exec();
}

}  // namespace

bool keeps_ids(std::string_view table) {
  return std::any_of(std::begin(kKept), std::end(kKept), [&](const Named& n) { return n.table == table; });
}

std::int64_t next_id(SQLite::Database& db, std::string_view table) {
  // With a mark of 12 and a highest row of 9, because 10 to 12 were deleted, the new id is 13. If
  // rows up to 15 were inserted without touching the mark, it is 16. An empty table without a mark
  // starts at 1.
  const std::int64_t id =
      std::max(mark_of(db, table), max_of(db, "SELECT max(id) FROM " + std::string(table))) + 1;
  set_mark(db, table, id);
  return id;
}

// An id below the mark changes nothing.
void note_id(SQLite::Database& db, std::string_view table, std::int64_t id) { set_mark(db, table, id); }

void create_id_high_water(SQLite::Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS id_high_water (\n"
      "\ttable_name VARCHAR(40) NOT NULL, \n"
      "\tlast_id INTEGER NOT NULL, \n"
      "\tPRIMARY KEY (table_name)\n"
      ")");
  // Takes the highest id found in any source: if the last node row is 5 but a subscriber still
  // names node 9, the mark becomes 9 and the next node gets 10. The queries read the history, task
  // and trail tables, so the migration steps that create those must run before this one. Running
  // it again is harmless, as marks can't go down.
  for (const Named& n : kKept) {
    std::int64_t highest = max_of(db, "SELECT max(id) FROM " + std::string(n.table));
    for (std::string_view sql : n.where_named)
      if (!sql.empty()) highest = std::max(highest, max_of(db, std::string(sql)));
    // A record that is not JSON, or whose id is not a whole number, names
    // nothing (CASE keeps json_extract away from text that is not JSON).
    highest = std::max(highest, max_of(db,
                                       "SELECT max(CASE WHEN json_valid(record) THEN CASE WHEN "
                                       "json_extract(record, '$.object.type') = ? AND "
                                       "json_type(record, '$.object.id') = 'integer' THEN "
                                       "json_extract(record, '$.object.id') END END) FROM panel_tasks",
                                       trail_type(n.table)));
    set_mark(db, n.table, highest);
  }
}

}  // namespace velmora::db
