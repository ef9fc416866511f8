#pragma once
// The tables of schema version 1: those of installations made by earlier
// versions, plus the panel's own traffic marks.
#include <SQLiteCpp/Database.h>

namespace velmora {

// Creates every missing table with its indexes; existing tables are left
// exactly as they are.
void create_missing_tables(SQLite::Database& db);

}  // namespace velmora
