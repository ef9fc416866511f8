#pragma once
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "storage/database.hpp"
#include "support/temp_dir.hpp"

namespace velmora::test {

// A fresh database file with every table, plus a second plain connection
// for reading back what the application stored.
struct StorageTest : ::testing::Test {
  TempDir dir;
  std::filesystem::path file = dir.path() / "app.db";
  Database db{file, false};
  SQLite::Database raw{file.string(), SQLite::OPEN_READONLY};

  StorageTest() { db.init_schema(); }

  std::string text(const std::string& sql) {
    SQLite::Statement q(raw, sql);
    if (!q.executeStep()) return "<no row>";
    return q.getColumn(0).isNull() ? "<null>" : q.getColumn(0).getString();
  }
};

}  // namespace velmora::test
