#pragma once
// Time-based one-time codes (RFC 6238 over RFC 4226): HMAC-SHA-1 of the
// number of 30-second steps since the Unix epoch, six digits, as every
// authenticator app makes them by default.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::security {

inline constexpr std::int64_t kTotpStepSeconds = 30;
inline constexpr int kTotpDigits = 6;
// Steps accepted before and after the current one: a phone clock a little
// off, or a code typed as its step ends.
inline constexpr std::int64_t kTotpSkewSteps = 1;

// The RFC 4226 value of `key` at `counter`: `digits` decimal digits (6 to 9),
// zeros in front.
std::string hotp(std::string_view key, std::uint64_t counter, int digits = kTotpDigits);

// The step `unix_seconds` falls in (floor division, also before 1970).
std::int64_t totp_step(std::int64_t unix_seconds);

// The code of `key` at `unix_seconds`.
std::string totp(std::string_view key, std::int64_t unix_seconds, int digits = kTotpDigits);

// An entered code as six ASCII digits; spaces and a hyphen between the
// digits (as apps show "123 456") are dropped. Anything else: nullopt.
std::optional<std::string> parse_totp_code(std::string_view text);

// The step, of those within kTotpSkewSteps of `unix_seconds` and after
// `last_used_step`, whose code `code` is; nullopt when none. A step whose
// code was accepted once is passed as `last_used_step` from then on, so no
// code is taken twice.
std::optional<std::int64_t> matching_totp_step(std::string_view key, std::string_view code, std::int64_t unix_seconds,
                                               std::int64_t last_used_step);

// A new shared secret: 160 random bits (the HMAC-SHA-1 block RFC 4226
// recommends), in base32.
std::string new_totp_secret();

// The otpauth:// address an authenticator app reads from a QR code:
// otpauth://totp/ISSUER:ACCOUNT?secret=...&issuer=ISSUER&algorithm=SHA1&digits=6&period=30,
// issuer and account percent-encoded.
std::string otpauth_uri(std::string_view issuer, std::string_view account, std::string_view base32_secret);

}  // namespace velmora::security
