#include "storage/migrations.hpp"

#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "storage/database.hpp"
#include "storage/account_security.hpp"
#include "storage/id_high_water.hpp"
#include "storage/schema.hpp"

namespace velmora {

namespace {

struct Migration {
  int version;             // the version the file has once the step ran
  std::string_view what;   // for the console
  void (*apply)(SQLite::Database&);
};

// The panel's own traffic history (storage/traffic_history.hpp): kind 1 is a
// node, 2 a subscriber; a row with daily 0 sums the hour that starts at
// `at`, with daily 1 the local day that starts there (Unix seconds).
void create_traffic_history(SQLite::Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS traffic_history (\n"
      "\tkind INTEGER NOT NULL, \n"
      "\tobject_id INTEGER NOT NULL, \n"
      "\tdaily INTEGER NOT NULL, \n"
      "\tat INTEGER NOT NULL, \n"
      "\tup BIGINT NOT NULL, \n"
      "\tdown BIGINT NOT NULL, \n"
      "\tPRIMARY KEY (kind, object_id, daily, at)\n"
      ") WITHOUT ROWID");
  db.exec("CREATE INDEX IF NOT EXISTS ix_traffic_history_daily_at ON traffic_history (daily, at)");
}

// The last tasks (storage/task_records.hpp): the record is the task's JSON.
void create_panel_tasks(SQLite::Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS panel_tasks (\n"
      "\tid VARCHAR(64) NOT NULL, \n"
      "\tstarted_at VARCHAR(32) NOT NULL, \n"
      "\trecord TEXT NOT NULL, \n"
      "\tPRIMARY KEY (id)\n"
      ")");
  db.exec("CREATE INDEX IF NOT EXISTS ix_panel_tasks_started_at ON panel_tasks (started_at)");
}

// The event trail (storage/event_trail.hpp).
void create_event_trail(SQLite::Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS event_trail (\n"
      "\tid INTEGER NOT NULL, \n"
      "\tcreated_at DATETIME NOT NULL, \n"
      "\tobject_type VARCHAR(20) NOT NULL, \n"
      "\tobject_id INTEGER, \n"
      "\tobject_name VARCHAR(200) NOT NULL, \n"
      "\taction VARCHAR(40) NOT NULL, \n"
      "\tok BOOLEAN NOT NULL, \n"
      "\treason TEXT NOT NULL, \n"
      "\tip_address VARCHAR(45) NOT NULL, \n"
      "\tPRIMARY KEY (id)\n"
      ")");
  db.exec("CREATE INDEX IF NOT EXISTS ix_event_trail_object ON event_trail (object_type, object_id, ok)");
}

// Lookups of nodes by their customer, server, SK5 (each row of those lists
// counts its nodes) and status, and the nodes list's newest-first order:
// without them each reads every node with its stored configuration.
void index_node_lookups(SQLite::Database& db) {
  db.exec("CREATE INDEX IF NOT EXISTS ix_nodes_customer_id ON nodes (customer_id, status)");
  db.exec("CREATE INDEX IF NOT EXISTS ix_nodes_server_id ON nodes (server_id)");
  db.exec("CREATE INDEX IF NOT EXISTS ix_nodes_socks5_id ON nodes (socks5_id)");
  db.exec("CREATE INDEX IF NOT EXISTS ix_nodes_created_at ON nodes (created_at, id)");
  db.exec("CREATE INDEX IF NOT EXISTS ix_nodes_status ON nodes (status)");
}

// Append only: a step, once released, never changes.
constexpr Migration kMigrations[] = {
    {1, "创建缺少的数据表", create_missing_tables},
    {2, "创建流量历史表", create_traffic_history},
    {3, "创建任务记录表", create_panel_tasks},
    {4, "创建事件记录表", create_event_trail},
    {5, "为节点查询创建索引", index_node_lookups},
    {6, "记录已发出的编号，删除后不再重复使用", db::create_id_high_water},
    {7, "创建账户安全表（登录会话与两步验证）", db::create_account_security},
};

}  // namespace

int latest_schema_version() { return std::end(kMigrations)[-1].version; }

int schema_version(SQLite::Database& db) { return db.execAndGet("PRAGMA user_version").getInt(); }

std::vector<std::string> Database::init_schema() {
  const int found = schema_version(db_);
  if (found > latest_schema_version())
    throw StartupError("数据库版本 " + std::to_string(found) + " 高于本程序支持的版本 " +
                       std::to_string(latest_schema_version()) + "，请使用更新的程序（数据库未作任何改动）");
  // A new, empty file is simply created at the latest version: only an
  // upgrade of existing data is worth a line on the console.
  const bool fresh = db_.execAndGet("SELECT count(*) FROM sqlite_master").getInt() == 0;
  std::vector<std::string> applied;
  for (const Migration& m : kMigrations) {
    if (m.version <= found) continue;
    write([&] {
      m.apply(db_);
      db_.exec("PRAGMA user_version = " + std::to_string(m.version));
    });
    if (!fresh) applied.push_back(std::to_string(m.version) + ": " + std::string(m.what));
  }
  return applied;
}

}  // namespace velmora
