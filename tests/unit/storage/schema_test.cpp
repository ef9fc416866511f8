#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "storage/database.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using test::read_file;
using test::TempDir;

// name -> definition text, as SQLite keeps them.
std::map<std::string, std::string> definitions(const std::filesystem::path& file) {
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT type || ':' || name, sql FROM sqlite_master WHERE sql IS NOT NULL");
  std::map<std::string, std::string> out;
  while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getString();
  return out;
}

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
  Database(new_file, false).init_schema();

  auto want = definitions(old_file);
  auto got = definitions(new_file);
  EXPECT_EQ(want.size(), 9u + 5u) << "nine tables and five indexes";
  // The panel's own additions, which older versions ignore.
  for (const char* added : {"table:node_traffic_marks", "table:subscriber_traffic_marks"}) EXPECT_EQ(got.erase(added), 1u) << added;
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
  const std::string before = read_file(file);
  Database(file, false).init_schema();
  EXPECT_EQ(read_file(file), before) << "a second start changes nothing in the file";
}

}  // namespace
}  // namespace velmora
