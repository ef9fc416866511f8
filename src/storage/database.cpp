#include "storage/database.hpp"

#include <cstdio>
#include <system_error>

#include <sqlite3.h>

#include "core/errors.hpp"
#include "core/platform.hpp"

namespace velmora {

namespace {

int echo_statement(unsigned, void*, void* stmt, void*) {
  // The statement text with its placeholders: bound values may be secrets.
  if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt))) std::printf("%s\n", sql);
  std::fflush(stdout);
  return 0;
}

// SQLite creates a new database file with the process's usual mode, and its
// journal and WAL files with the database file's: an empty private file
// first keeps them all the owner's.
// When that fails (a missing folder...), SQLite's open reports it.
const std::filesystem::path& created_private(const std::filesystem::path& file) {
  try {
    platform::create_private_file(file);
  } catch (const std::system_error&) {
  }
  return file;
}

}  // namespace

Database::Database(const std::filesystem::path& file, bool echo_sql)
    : db_(created_private(file).string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX) {
  // Other processes (a backup tool, the operator's sqlite3 shell) may hold the
  // file briefly. The wait happens on the event loop, where it stalls every
  // request, so it is short; past it the request fails as busy (503).
  db_.setBusyTimeout(static_cast<int>(kBusyWait.count()));
  if (echo_sql) sqlite3_trace_v2(db_.getHandle(), SQLITE_TRACE_STMT, echo_statement, nullptr);
}

SQLite::Transaction Database::begin_immediate() {
  try {
    return SQLite::Transaction(db_, SQLite::TransactionBehavior::IMMEDIATE);
  } catch (const SQLite::Exception& e) {
    if (e.getErrorCode() == SQLITE_BUSY) throw Busy("数据库繁忙，请稍后重试");
    throw;
  }
}

Database::Generation Database::generation() {
  const auto now = std::chrono::steady_clock::now();
  if (others_ < 0 || now - others_checked_ >= kExternalCheck) {
    if (!data_version_) data_version_ = std::make_unique<SQLite::Statement>(db_, "PRAGMA data_version");
    data_version_->executeStep();
    others_ = data_version_->getColumn(0).getInt64();
    // A stepped statement keeps a read lock on the file until it is reset.
    data_version_->reset();
    others_checked_ = now;
  }
  return {commits_, others_};
}

}  // namespace velmora
