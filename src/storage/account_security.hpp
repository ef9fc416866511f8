#pragma once
// The operator's account beside its password (which lives in .env): the
// generation that tokens must carry to be honoured, and the second factor
// of sign-in. One row, id 1, in a table of the panel's own; used recovery
// codes are kept (with the time of use) until the second factor goes off.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "security/secret.hpp"
#include "storage/database.hpp"

namespace velmora::db {

struct AccountSecurity {
  // Raised to end every login issued before; tokens carry the value they
  // were issued under.
  std::int64_t session_generation = 0;
  // The shared secret (base32, sealed) while two-factor sign-in is on.
  SealedSecret totp_secret;
  // The secret of the latest setup, not yet confirmed by a code.
  SealedSecret pending_secret;
  // The newest step whose code was accepted: no code of it or before counts.
  std::int64_t last_totp_step = -1;

  bool totp_enabled() const { return !totp_secret.empty(); }
};

// The row as stored; the defaults above when there is none.
AccountSecurity account_security(Database& db);

// Writes, each inside Database::write.
// The new generation.
std::int64_t advance_session_generation(Database& db);
void set_pending_secret(Database& db, const SealedSecret& secret);
// Turns the second factor on with `secret`, replacing any recovery codes by
// those with `code_digests`; the pending secret is cleared.
void enable_totp(Database& db, const SealedSecret& secret, const std::vector<std::string>& code_digests);
// Turns it off and forgets the secrets and recovery codes. Whether it was on.
bool disable_totp(Database& db);
// Records `step` as used unless a step as new or newer already is: whether
// it was recorded (false: a replay).
bool use_totp_step(Database& db, std::int64_t step);
// Marks the unused recovery code with `digest` as used: whether there was one.
bool use_recovery_code(Database& db, std::string_view digest);

std::int64_t recovery_codes_left(Database& db);

// The tables (a migration step).
void create_account_security(SQLite::Database& db);

// The current session generation, read from the file again only when
// something was committed to it since (Database::generation): the bearer
// check asks on every request. While another process locks the file, the
// value last read stands (Busy before any was read).
class SessionGenerationCache {
 public:
  std::int64_t current(Database& db);

 private:
  bool known_ = false;
  Database::Generation seen_;
  std::int64_t value_ = 0;
};

}  // namespace velmora::db
