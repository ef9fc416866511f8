/*
 * Sets up, confirms, checks and turns off one-time codes as a second sign-in step. Setup stores a
 * sealed pending secret, a matching code turns that secret on and yields recovery codes, and a
 * login then spends either a time step or a recovery code. The stored account record decides which
 * of these is allowed, so calls out of order are refused here and need no check by the caller.
 */
#include "operations/second_factor.hpp"

#include <optional>

#include "core/errors.hpp"
#include "security/base32.hpp"
#include "security/recovery_codes.hpp"
#include "security/secrets.hpp"
#include "security/totp.hpp"
#include "storage/account_security.hpp"

namespace velmora::operations {

namespace {

// The key bytes of a stored secret; empty when it does not unseal (another
// ENCRYPTION_KEY): no code then matches.
std::string key_of(std::string_view key_text, const SealedSecret& sealed) {
  const ClearSecret secret = security::unseal(key_text, sealed);
  if (secret.empty()) return {};
  // Text that is not valid base32 also ends as an empty key, which step_of() refuses.
  return security::base32_decode(secret.reveal()).value_or(std::string());
}

// The step of `code` for `key`, or nothing.
std::optional<std::int64_t> step_of(const std::string& key, std::string_view entered, std::int64_t unix_seconds,
                                    std::int64_t last_used_step) {
  const auto code = security::parse_totp_code(entered);
  // An empty key must stop here: HMAC accepts one, so codes could be worked out without knowing
  // the secret.
  if (key.empty() || !code) return std::nullopt;
  return security::matching_totp_step(key, *code, unix_seconds, last_used_step);
}

}  // namespace

SecondFactorState second_factor_state(Database& db) {
  SecondFactorState out;
  out.enabled = db::account_security(db).totp_enabled();
  // Recovery codes are counted only while it is on; otherwise the count stays 0.
  if (out.enabled) out.recovery_codes_left = db::recovery_codes_left(db);
  return out;
}

SecondFactorSetup begin_second_factor(Database& db, std::string_view key_text, std::string_view account) {
  if (db::account_security(db).totp_enabled()) throw BadRequest("两步验证已开启，如需更换请先关闭");
  SecondFactorSetup out;
  out.secret = security::new_totp_secret();
  out.otpauth_uri = security::otpauth_uri(kTotpIssuer, account, out.secret);
  const SealedSecret sealed = security::seal(key_text, ClearSecret(out.secret));
  db.write([&] { db::set_pending_secret(db, sealed); });
  return out;
}

std::vector<std::string> enable_second_factor(Database& db, std::string_view key_text, std::string_view code,
                                              std::int64_t unix_seconds) {
  const db::AccountSecurity account = db::account_security(db);
  if (account.totp_enabled()) throw BadRequest("两步验证已开启");
  if (account.pending_secret.empty()) throw BadRequest("请先生成两步验证密钥");
  const std::string key = key_of(key_text, account.pending_secret);
  // No code of a pending secret has been spent yet, so -1 is passed as the last used step.
  const auto step = step_of(key, code, unix_seconds, -1);
  if (!step) throw BadRequest("验证码错误，请核对手机时间后输入验证器当前显示的6位数字");

  std::vector<std::string> codes = security::new_recovery_codes();
  std::vector<std::string> digests;
  // Only digests are stored. They are taken from the parsed form, as check_second_factor() does
  // with what was entered; if the two sides differed, no recovery code would match.
  for (const std::string& c : codes) digests.push_back(security::recovery_code_digest(*security::parse_recovery_code(c)));
  db.write([&] {
    db::enable_totp(db, account.pending_secret, digests);
    // The code that confirmed the setup does not also open a login.
    db::use_totp_step(db, *step);
  });
  return codes;
}

SecondFactorCheck check_second_factor(Database& db, std::string_view key_text, const SecondFactorProof& proof,
                                      std::int64_t unix_seconds) {
  const db::AccountSecurity account = db::account_security(db);
  if (!account.totp_enabled()) return SecondFactorCheck::kNotNeeded;
  // A one-time code decides alone: a wrong one beside a good recovery code gives kWrong, and the
  // recovery code stays unspent.
  if (!proof.otp.empty()) {
    const auto step = step_of(key_of(key_text, account.totp_secret), proof.otp, unix_seconds, account.last_totp_step);
    if (!step) return SecondFactorCheck::kWrong;
    // The account was read before this write, so two logins with the same code can both get this
    // far. The result of the write decides, and a step already taken counts as wrong.
    const bool fresh = db.write([&] { return db::use_totp_step(db, *step); });
    return fresh ? SecondFactorCheck::kAccepted : SecondFactorCheck::kWrong;
  }
  if (!proof.recovery_code.empty()) {
    const auto parsed = security::parse_recovery_code(proof.recovery_code);
    if (!parsed) return SecondFactorCheck::kWrong;
    const std::string digest = security::recovery_code_digest(*parsed);
    // Finding and spending the code is one write, so its answer tells whether this login was the
    // one that used it.
    const bool used = db.write([&] { return db::use_recovery_code(db, digest); });
    return used ? SecondFactorCheck::kRecoveryCodeUsed : SecondFactorCheck::kWrong;
  }
  return SecondFactorCheck::kMissing;
}

bool disable_second_factor(Database& db) {
  return db.write([&] { return db::disable_totp(db); });
}

}  // namespace velmora::operations
