#pragma once
// Two-factor sign-in: a time-based one-time code from the operator's
// authenticator app, or one of ten single-use recovery codes, beside the
// password. The secret is stored sealed with the ENCRYPTION_KEY and shown
// only by the setup that made it.
//
//   setup    a fresh secret, held as pending; what is on stays on
//   enable   a code of the pending secret turns it on: ten recovery codes
//   check    at login: the code or a recovery code, each accepted once
//   disable  off, secret and recovery codes forgotten
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/database.hpp"

namespace velmora::operations {

inline constexpr std::string_view kTotpIssuer = "Velmora";

struct SecondFactorState {
  bool enabled = false;
  std::int64_t recovery_codes_left = 0;
};
SecondFactorState second_factor_state(Database& db);

struct SecondFactorSetup {
  std::string secret;  // base32
  std::string otpauth_uri;
};
// A new pending secret for `account`, replacing any earlier pending one.
SecondFactorSetup begin_second_factor(Database& db, std::string_view key_text, std::string_view account);

// Turns two-factor sign-in on when `code` is the pending secret's code at
// `unix_seconds`; answers the new recovery codes. Throws BadRequest (no
// setup, already on, a wrong code).
std::vector<std::string> enable_second_factor(Database& db, std::string_view key_text, std::string_view code,
                                              std::int64_t unix_seconds);

// What came with the password.
struct SecondFactorProof {
  std::string otp;
  std::string recovery_code;
};

enum class SecondFactorCheck {
  kNotNeeded,         // two-factor sign-in is off
  kAccepted,          // a one-time code, now used
  kRecoveryCodeUsed,  // a recovery code, now used up
  kMissing,           // on, and neither was given
  kWrong,             // not a current, unused code
};
// Checks (and uses up) the proof. A one-time code is tried when one is
// given, else a recovery code.
SecondFactorCheck check_second_factor(Database& db, std::string_view key_text, const SecondFactorProof& proof,
                                      std::int64_t unix_seconds);

// Turns it off: whether it was on.
bool disable_second_factor(Database& db);

}  // namespace velmora::operations
