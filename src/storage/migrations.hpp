#pragma once
// The database's schema version, kept in SQLite's `user_version`, and the
// numbered steps that bring an older file up to date.
//
// Version 0 is every file made before versions were recorded: the tables of
// earlier installations, with or without the panel's own. Each step runs in
// a transaction of its own together with the new version number, so a file
// is always at one version, never between two.
#include <SQLiteCpp/Database.h>

namespace velmora {

// The version this program writes and understands.
int latest_schema_version();

// The file's recorded version.
int schema_version(SQLite::Database& db);

}  // namespace velmora
