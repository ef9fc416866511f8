#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "storage/database.hpp"
#include "storage/id_high_water.hpp"
#include "storage/migrations.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using test::read_file;
using test::TempDir;

// name -> definition text, as SQLite keeps them.
std::map<std::string, std::string> definitions(const std::filesystem::path& file) {
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  // Indexes that SQLite makes itself for PRIMARY KEY and UNIQUE have no sql text, so the filter
  // leaves out everything without a definition to compare.
  SQLite::Statement q(db, "SELECT type || ':' || name, sql FROM sqlite_master WHERE sql IS NOT NULL");
  std::map<std::string, std::string> out;
  while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getString();
  return out;
}

// Drops all whitespace, so definitions that differ only in layout compare equal; any other
// difference, letter case included, still counts.
std::string normalise(std::string sql) {
  std::string out;
  for (char c : sql)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

TEST(Schema, NewFileHasTheShapeOfExistingInstallations) {
  TempDir dir;
  // An installation made by an earlier version of the panel.
  std::filesystem::path old_file = dir.path() / "old.db";
  {
    SQLite::Database old(old_file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(read_file(std::filesystem::path(VELMORA_TEST_DATA_DIR) / "schema.sql"));
  }
  std::filesystem::path new_file = dir.path() / "new.db";
  // The temporary Database is destroyed at the end of this statement, so the file is closed before
  // its definitions are read.
  Database(new_file, false).init_schema();

  auto want = definitions(old_file);
  auto got = definitions(new_file);
  // Guards the reference itself: if schema.sql changed in size, the comparison below would be
  // against the wrong shape.
  EXPECT_EQ(want.size(), 9u + 5u) << "nine tables and five indexes";
  // The panel's own additions, which older versions ignore.
  for (const char* added : {"table:node_traffic_marks", "table:subscriber_traffic_marks", "table:traffic_history",
                            "index:ix_traffic_history_daily_at", "table:panel_tasks", "index:ix_panel_tasks_started_at",
                            "table:event_trail", "index:ix_event_trail_object", "index:ix_nodes_customer_id",
                            "index:ix_nodes_server_id", "index:ix_nodes_socks5_id", "index:ix_nodes_created_at",
                            "index:ix_nodes_status", "table:id_high_water", "table:account_security",
                            "table:recovery_codes", "index:ix_recovery_codes_digest"})
    EXPECT_EQ(got.erase(added), 1u) << added;
  // With the additions erased, equal counts together with the lookup of each name below also rule
  // out tables or indexes that nobody expected.
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, sql] : want) {
    ASSERT_TRUE(got.count(name)) << name;
    EXPECT_EQ(normalise(got[name]), normalise(sql)) << name;
  }
}

TEST(Schema, ExistingDatabaseIsLeftUnchanged) {
  TempDir dir;
  std::filesystem::path file = dir.path() / "app.db";
  {
    Database db(file, false);
    // Records the latest version in the file. The table swap below leaves that number alone, so
    // the second start finds no step to run.
    db.init_schema();
    db.connection().exec("INSERT INTO customers (name, customer_type, created_at, updated_at) "
                         "VALUES ('kept', 'LIVE', '2025-01-01 00:00:00.000000', '2025-01-01 00:00:00.000000')");
  }
  // An older table shape (one column fewer) must not be migrated either.
  {
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
    db.exec("DROP TABLE domains");
    db.exec("CREATE TABLE domains (id INTEGER NOT NULL, domain VARCHAR(255) NOT NULL, PRIMARY KEY (id))");
  }
  // Compares the whole file, which would also reveal a write that left every row and definition
  // the same.
  const std::string before = read_file(file);
  Database(file, false).init_schema();
  EXPECT_EQ(read_file(file), before) << "a second start changes nothing in the file";
}

// Every row of every table, as text, keyed by table.
std::map<std::string, std::vector<std::string>> all_rows(const std::filesystem::path& file) {
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  std::map<std::string, std::vector<std::string>> out;
  SQLite::Statement tables(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
  while (tables.executeStep()) {
    const std::string table = tables.getColumn(0).getString();
    SQLite::Statement rows(db, "SELECT * FROM \"" + table + "\"");
    // Makes the entry before any row is read, so an empty table appears with an empty list and can
    // be told from one that does not exist.
    auto& kept = out[table];
    while (rows.executeStep()) {
      std::string row;
      for (int i = 0; i < rows.getColumnCount(); ++i)
        row += (rows.getColumn(i).isNull() ? "NULL" : "'" + rows.getColumn(i).getString() + "'") + "|";
      kept.push_back(row);
    }
    // A SELECT without ORDER BY promises no order, so the rows are sorted to make two readings
    // comparable.
    std::sort(kept.begin(), kept.end());
  }
  return out;
}

// Opens the file read-only, so looking at the version cannot alter the bytes compared later.
int file_version(const std::filesystem::path& file) {
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  return schema_version(db);
}

std::filesystem::path data_file(const char* name) { return std::filesystem::path(VELMORA_TEST_DATA_DIR) / name; }

TEST(Migrations, EachKindOfExistingFileReachesTheLatestVersionWithItsRows) {
  struct Case {
    const char* what;
    bool own_tables;  // the panel's traffic marks were already made
    int version;      // recorded before the start
  };
  // The first two both record version 0 but differ in whether some of the panel's own tables exist
  // already, so the upgrade steps must cope with tables that are there.
  for (const Case& c : {Case{"an earlier installation", false, 0}, Case{"before versions were recorded", true, 0},
                        Case{"the current version", true, latest_schema_version()}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::filesystem::path file = dir.path() / "app.db";
    {
      SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      db.exec(read_file(data_file("schema.sql")));
      db.exec(read_file(data_file("old_installation_rows.sql")));
    }
    if (c.own_tables) {
      Database db(file, false);
      db.init_schema();
      // init_schema has just recorded the latest version, so the number is set back here to the
      // one the case asks for.
      db.connection().exec("PRAGMA user_version = " + std::to_string(c.version));
      // The last release without recorded versions had the marks, not the history.
      if (c.version == 0)
        for (const char* later : {"traffic_history", "panel_tasks", "event_trail"})
          db.connection().exec(std::string("DROP TABLE ") + later);
    }
    const auto before = all_rows(file);
    ASSERT_EQ(before.at("nodes").size(), 2u);
    // Taken along with the rows, and used only for the file that is already current.
    const std::string bytes = read_file(file);

    // Returns one line for each upgrade step it ran.
    const std::vector<std::string> steps = Database(file, false).init_schema();
    EXPECT_EQ(file_version(file), latest_schema_version());
    auto after = all_rows(file);
    for (const char* own :
         {"node_traffic_marks", "subscriber_traffic_marks", "traffic_history", "panel_tasks", "event_trail",
          "recovery_codes"}) {
      // The panel's own tables must exist and be empty after the start, whether they were there
      // before or not. Those that the start created are then taken out of after, so the last
      // comparison covers only tables that existed before.
      ASSERT_TRUE(after.count(own)) << own;
      EXPECT_TRUE(after[own].empty()) << own;
      if (!before.count(own)) after.erase(own);
    }
    // The ids given out so far: the highest of each table (node 2, subscriber 1, ...).
    ASSERT_TRUE(after.count("id_high_water"));
    EXPECT_EQ(after["id_high_water"],
              (std::vector<std::string>{"'customers'|'2'|", "'domains'|'1'|", "'nodes'|'2'|", "'servers'|'1'|",
                                        "'socks5_proxies'|'1'|", "'subscribers'|'1'|"}));
    if (!before.count("id_high_water")) after.erase("id_high_water");
    // The account's one row: generation 0, no second factor.
    EXPECT_EQ(after["account_security"], std::vector<std::string>{"'1'|'0'|''|''|'-1'|"});
    if (!before.count("account_security")) after.erase("account_security");
    // Both maps now hold the same tables, so this compares every cell of every row that was there
    // before the start.
    EXPECT_EQ(after, before) << "every row is kept as it was";
    if (c.version == latest_schema_version()) {
      EXPECT_TRUE(steps.empty());
      EXPECT_EQ(read_file(file), bytes) << "a file of the current version is not written";
    } else {
      // Starting from 0 there are as many lines as the latest version number.
      EXPECT_EQ(steps.size(), static_cast<std::size_t>(latest_schema_version() - c.version)) << "one line per step";
    }
  }
}

// Leftovers name ids above the highest rows of their tables: a deleted
// node's subscribers, a deleted customer's domain, the old log, the history,
// the trail and a task. The next row of each table gets an id above them all.
TEST(Migrations, IdsStillNamedByLeftoversAreNotGivenOutAgain) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "app.db";
  {
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(read_file(data_file("schema.sql")));
    db.exec(read_file(data_file("old_installation_rows.sql")));
    // Subscriber 2 names node 7, although the highest node row is 2.
    db.exec("INSERT INTO subscribers VALUES (2, 7, 'left', NULL, NULL, 'u-left', 't-left', 0, 0, 0, NULL, NULL, "
            "NULL, 'active', 1, '2025-01-02 08:00:00.000000', '2025-01-02 08:00:00.000000')");
    // Domain 2 names customer 5, while the highest customer row is 2.
    db.exec("INSERT INTO domains VALUES (2, 5, 'left.example.com', 'NONE', NULL, NULL, NULL, NULL, "
            "'2025-01-01 08:00:00.000000', '2025-01-01 08:00:00.000000')");
    // The log entry names server 4, which has no row any more.
    db.exec("INSERT INTO operation_logs VALUES (2, 'DELETE', 'SERVER', 4, 'gone', NULL, NULL, "
            "'2025-01-03 10:00:00.000000')");
  }
  {
    // Brought up to the version before, then the panel's own tables name more.
    Database db(file, false);
    db.init_schema();
    // Removes the table of highest ids and sets the version back to 5, so the next start runs the
    // later steps again and must gather the ids from what is left.
    db.connection().exec("DROP TABLE id_high_water; PRAGMA user_version = 5");
    // These name subscriber 8 and nodes 12 and 15. The last two tasks hold text that is not JSON
    // and an id given as a string; neither may stop the upgrade, and the "99" must not count.
    db.connection().exec(
        "INSERT INTO traffic_history VALUES (2, 8, 0, 0, 1, 1);"
        "INSERT INTO event_trail VALUES (1, '2025-01-03 10:00:00.000000', 'node', 12, 'n', 'delete', 1, '', '');"
        "INSERT INTO panel_tasks VALUES ('a', 'x', '{\"object\": {\"type\": \"node\", \"id\": 15}}');"
        "INSERT INTO panel_tasks VALUES ('b', 'x', 'not json');"
        "INSERT INTO panel_tasks VALUES ('c', 'x', '{\"object\": {\"type\": \"socks5\", \"id\": \"99\"}}');");
  }
  Database db(file, false);
  ASSERT_EQ(db.init_schema().size(), static_cast<std::size_t>(latest_schema_version() - 5)) << "the steps after 5";
  struct Case {
    const char* table;
    std::int64_t next;
  };
  // Each number is one above the highest id found in rows or leftovers. Nodes are named as 2, 7,
  // 12 and 15, so 16 comes next; subscribers reach 8 through the history, so 9. For proxies the
  // string "99" is passed over and row 1 decides, which gives 2.
  for (const Case& c : {Case{"customers", 6}, Case{"servers", 5}, Case{"socks5_proxies", 2}, Case{"domains", 3},
                        Case{"nodes", 16}, Case{"subscribers", 9}}) {
    SCOPED_TRACE(c.table);
    // Asked inside a write, since giving out an id belongs to the transaction that uses it.
    EXPECT_EQ(db.write([&] { return db::next_id(db.connection(), c.table); }), c.next);
  }
}

TEST(Migrations, NewFileIsMadeAtTheLatestVersionWithoutUpgradeLines) {
  TempDir dir;
  Database db(dir.path() / "app.db", false);
  // Nothing was upgraded, so there are no lines to report, yet the latest version must still be
  // recorded for the next start.
  EXPECT_TRUE(db.init_schema().empty());
  EXPECT_EQ(schema_version(db.connection()), latest_schema_version());
}

TEST(Migrations, FileOfANewerVersionIsRefusedUntouched) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "app.db";
  {
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(read_file(data_file("schema.sql")));
    // One above the latest is the smallest version that must be refused.
    db.exec("PRAGMA user_version = " + std::to_string(latest_schema_version() + 1));
  }
  const std::string bytes = read_file(file);
  // Caught by hand because the message is checked as well: it has to name the version found in the
  // file.
  try {
    Database(file, false).init_schema();
    FAIL() << "a newer file was accepted";
  } catch (const StartupError& e) {
    EXPECT_NE(std::string(e.what()).find("数据库版本 " + std::to_string(latest_schema_version() + 1)), std::string::npos)
        << e.what();
  }
  // The refusal has to come before any table is made or changed, so the file must match byte for
  // byte.
  EXPECT_EQ(read_file(file), bytes);
}

}  // namespace
}  // namespace velmora
