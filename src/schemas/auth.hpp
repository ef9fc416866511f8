/*
 * Describes the data exchanged for login, password change and two-factor set-up as plain structs.
 * Each has a constexpr fields() that ties its members to their outside names and marks them req or
 * opt, so generic code can walk a record without knowing its type. A member added to a struct has
 * to be listed in fields() too, or such code will not see it.
 */
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "schemas/record.hpp"

namespace velmora::schema {

// A second factor beside a password: a one-time code from the
// authenticator app, or a recovery code.
inline constexpr std::size_t kLongestCode = 64;

// Both second factors may be absent, and nothing here ties them together: whoever handles the
// request decides what neither or both of them mean.
struct LoginRequest {
  std::string password;
  std::optional<std::string> otp;
  std::optional<std::string> recovery_code;
  static constexpr auto fields() {
    using R = LoginRequest;
    return std::tuple{req("password", &R::password), opt("otp", &R::otp).max_length(kLongestCode),
                      opt("recovery_code", &R::recovery_code).max_length(kLongestCode)};
  }
};

// token_type has a default, so code that builds the answer needs to set only the token.
struct LoginResponse {
  std::string access_token;
  std::string token_type = "bearer";
  static constexpr auto fields() {
    return std::tuple{req("access_token", &LoginResponse::access_token), opt("token_type", &LoginResponse::token_type)};
  }
};

// A fresh token for the caller, with what was done: the answer of a
// password change and of ending the other logins.
struct SessionRenewed {
  std::string message;
  std::string access_token;
  std::string token_type = "bearer";
  static constexpr auto fields() {
    using R = SessionRenewed;
    return std::tuple{req("message", &R::message), req("access_token", &R::access_token),
                      opt("token_type", &R::token_type)};
  }
};

// A default-constructed value already describes the admin account.
struct UserInfo {
  std::string username = "admin";
  std::string role = "admin";
  static constexpr auto fields() {
    return std::tuple{opt("username", &UserInfo::username), opt("role", &UserInfo::role)};
  }
};

// Carries the two passwords and no more: fields() sets no rule on their length or on the new one
// differing from the old.
struct ChangePasswordRequest {
  std::string old_password;
  std::string new_password;
  static constexpr auto fields() {
    using R = ChangePasswordRequest;
    return std::tuple{req("old_password", &R::old_password), req("new_password", &R::new_password)};
  }
};

// A default-constructed value reads as two-factor off with no recovery codes left.
struct TwoFactorStatus {
  bool enabled = false;
  std::int64_t recovery_codes_left = 0;
  static constexpr auto fields() {
    using R = TwoFactorStatus;
    return std::tuple{req("enabled", &R::enabled), req("recovery_codes_left", &R::recovery_codes_left)};
  }
};

// An otpauth URI contains the secret as a parameter, so both members need the same care, for
// instance in logs.
struct TwoFactorSetup {
  std::string secret;
  std::string otpauth_uri;
  static constexpr auto fields() {
    using R = TwoFactorSetup;
    return std::tuple{req("secret", &R::secret), req("otpauth_uri", &R::otpauth_uri)};
  }
};

// Unlike at login, the code is required and there is no field for a recovery code.
struct TwoFactorEnable {
  std::string code;
  static constexpr auto fields() { return std::tuple{req("code", &TwoFactorEnable::code).max_length(kLongestCode)}; }
};

// Shown once: only their digests are kept.
struct TwoFactorEnabled {
  std::string message;
  // These are the codes in plain text, so this record should not be stored or logged.
  std::vector<std::string> recovery_codes;
  static constexpr auto fields() {
    using R = TwoFactorEnabled;
    return std::tuple{req("message", &R::message), req("recovery_codes", &R::recovery_codes)};
  }
};

// Asks for the same three values as LoginRequest, with the same limit on both codes. The password
// is required; the record itself does not demand a second factor.
struct TwoFactorDisable {
  std::string password;
  std::optional<std::string> otp;
  std::optional<std::string> recovery_code;
  static constexpr auto fields() {
    using R = TwoFactorDisable;
    return std::tuple{req("password", &R::password), opt("otp", &R::otp).max_length(kLongestCode),
                      opt("recovery_code", &R::recovery_code).max_length(kLongestCode)};
  }
};

}  // namespace velmora::schema
