/*
 * Keeps the operator's login state in SQLite: a single account_security row for the session
 * generation and TOTP secrets, and a table of recovery code digests. Changes to the tables'
 * contents go through detail::require_write first. use_totp_step and use_recovery_code spend a
 * code with a conditional UPDATE, whose row count tells whether it was still unspent.
 * SessionGenerationCache saves the query for the session generation while the database's own
 * generation is unchanged.
 */
#include "storage/account_security.hpp"

#include <sqlite3.h>

#include "core/errors.hpp"
#include "storage/repository.hpp"

namespace velmora::db {

namespace {

// Leaves an existing row as it is. Without a row, the UPDATE statements that follow would match
// nothing and lose the change silently.
void ensure_row(Database& db) { execute(db, "INSERT OR IGNORE INTO account_security (id) VALUES (1)"); }

}  // namespace

// Can be run again on a database that already has the tables. The CHECK and the primary key
// together hold account_security to one row, and the default last step of -1 lets even step 0
// count as new.
void create_account_security(SQLite::Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS account_security (\n"
      "\tid INTEGER NOT NULL CHECK (id = 1), \n"
      "\tsession_generation INTEGER NOT NULL DEFAULT 0, \n"
      "\ttotp_secret TEXT NOT NULL DEFAULT '', \n"
      "\ttotp_pending TEXT NOT NULL DEFAULT '', \n"
      "\ttotp_last_step INTEGER NOT NULL DEFAULT -1, \n"
      "\tPRIMARY KEY (id)\n"
      ")");
  db.exec("INSERT OR IGNORE INTO account_security (id) VALUES (1)");
  db.exec(
      "CREATE TABLE IF NOT EXISTS recovery_codes (\n"
      "\tid INTEGER NOT NULL, \n"
      "\tdigest VARCHAR(64) NOT NULL, \n"
      "\tused_at DATETIME, \n"
      "\tPRIMARY KEY (id)\n"
      ")");
  // Unique, so spending a digest changes one row at most, which use_recovery_code relies on.
  db.exec("CREATE UNIQUE INDEX IF NOT EXISTS ix_recovery_codes_digest ON recovery_codes (digest)");
}

AccountSecurity account_security(Database& db) {
  SQLite::Statement q(db.connection(),
                      "SELECT session_generation, totp_secret, totp_pending, totp_last_step FROM account_security "
                      "WHERE id = 1");
  AccountSecurity out;
  // With no row yet, the caller gets a default-constructed AccountSecurity.
  if (!q.executeStep()) return out;
  out.session_generation = q.getColumn(0).getInt64();
  out.totp_secret = SealedSecret(q.getColumn(1).getString());
  out.pending_secret = SealedSecret(q.getColumn(2).getString());
  out.last_totp_step = q.getColumn(3).getInt64();
  return out;
}

std::int64_t advance_session_generation(Database& db) {
  detail::require_write(db);
  ensure_row(db);
  execute(db, "UPDATE account_security SET session_generation = session_generation + 1 WHERE id = 1");
  return scalar<std::int64_t>(db, "SELECT session_generation FROM account_security WHERE id = 1");
}

void set_pending_secret(Database& db, const SealedSecret& secret) {
  detail::require_write(db);
  ensure_row(db);
  execute(db, "UPDATE account_security SET totp_pending = ? WHERE id = 1", secret);
}

void enable_totp(Database& db, const SealedSecret& secret, const std::vector<std::string>& code_digests) {
  detail::require_write(db);
  ensure_row(db);
  // The last step goes back to -1 because it belonged to the previous secret and could otherwise
  // block codes of the new one.
  execute(db, "UPDATE account_security SET totp_secret = ?, totp_pending = '', totp_last_step = -1 WHERE id = 1",
          secret);
  // Removes used and unused codes alike, so none from an earlier set works beside the new ones.
  execute(db, "DELETE FROM recovery_codes");
  for (const std::string& digest : code_digests) execute(db, "INSERT INTO recovery_codes (digest) VALUES (?)", digest);
}

bool disable_totp(Database& db) {
  detail::require_write(db);
  // Read before the update below clears the secret it depends on.
  const bool was_on = account_security(db).totp_enabled();
  ensure_row(db);
  execute(db, "UPDATE account_security SET totp_secret = '', totp_pending = '', totp_last_step = -1 WHERE id = 1");
  execute(db, "DELETE FROM recovery_codes");
  return was_on;
}

bool use_totp_step(Database& db, std::int64_t step) {
  detail::require_write(db);
  // Comparison and write are one statement, so two logins with the same code cannot both succeed.
  // With 100 stored, step 100 changes no row and gives false; step 101 is stored and gives true.
  return execute(db, "UPDATE account_security SET totp_last_step = ? WHERE id = 1 AND totp_last_step < ?", step,
                 step) == 1;
}

bool use_recovery_code(Database& db, std::string_view digest) {
  detail::require_write(db);
  // A spent code keeps its row with the time of use, and the NULL test makes a second attempt
  // match nothing.
  return execute(db, "UPDATE recovery_codes SET used_at = ? WHERE digest = ? AND used_at IS NULL", DateTime::now(),
                 digest) == 1;
}

std::int64_t recovery_codes_left(Database& db) {
  return scalar<std::int64_t>(db, "SELECT count(*) FROM recovery_codes WHERE used_at IS NULL");
}

std::int64_t SessionGenerationCache::current(Database& db) {
  try {
    // Taken before the value is read. If a write lands in between, the value is filed under the
    // older generation and the next call queries again.
    const Database::Generation now = db.generation();
    if (known_ && now == seen_) return value_;
    value_ = scalar<std::int64_t>(db, "SELECT session_generation FROM account_security WHERE id = 1");
    seen_ = now;
    known_ = true;
    return value_;
  } catch (const SQLite::Exception& e) {
    const int code = e.getErrorCode();
    // Only a busy or locked database falls back to the cached value. A failed query assigns
    // nothing, so value_ is still the last one read.
    if (code != SQLITE_BUSY && code != SQLITE_LOCKED) throw;
    // Another process holds the file (a backup being restored, a
    // maintenance command): only this process raises the generation, so
    // the value it knows is still the current one.
    if (!known_) throw Busy("数据库繁忙，请稍后重试");
    return value_;
  }
}

}  // namespace velmora::db
