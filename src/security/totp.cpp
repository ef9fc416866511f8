/*
 * Computes one-time codes and checks entered ones. totp turns a time into a step and hotp turns
 * the step into digits; matching_totp_step runs hotp for the steps around the present and returns
 * the one that matched. Nothing is remembered here: the caller stores that step and passes it back
 * as last_used_step.
 */
#include "security/totp.hpp"

#include <stdexcept>

#include "core/percent_encoding.hpp"
#include "security/base32.hpp"
#include "security/digest.hpp"
#include "security/random.hpp"

namespace velmora::security {

namespace {

constexpr std::size_t kSecretBytes = 20;

}  // namespace

std::string hotp(std::string_view key, std::uint64_t counter, int digits) {
  // Nine is the most that fits: 10^9 is below 2^32, while 10^10 would overflow modulus.
  if (digits < 6 || digits > 9) throw std::invalid_argument("HOTP digits must be 6 to 9");
  std::string message(8, '\0');
  // Writes the counter with its highest byte first, so counter 1 becomes seven zero bytes and then
  // 0x01.
  for (int i = 7; i >= 0; --i) {
    message[static_cast<std::size_t>(i)] = static_cast<char>(counter & 0xff);
    counter >>= 8;
  }
  const std::string mac = hmac_sha1(key, message);
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(mac[i])); };
  // Dynamic truncation: four bytes from the offset the last nibble names.
  const std::size_t offset = byte(mac.size() - 1) & 0x0f;
  const std::uint32_t binary =
      (byte(offset) & 0x7f) << 24 | byte(offset + 1) << 16 | byte(offset + 2) << 8 | byte(offset + 3);
  std::uint32_t modulus = 1;
  for (int i = 0; i < digits; ++i) modulus *= 10;
  std::string code = std::to_string(binary % modulus);
  // to_string drops leading zeros: 1200004321 % 1000000 is 4321, which becomes "004321".
  code.insert(0, static_cast<std::size_t>(digits) - code.size(), '0');
  return code;
}

std::int64_t totp_step(std::int64_t unix_seconds) {
  std::int64_t step = unix_seconds / kTotpStepSeconds;
  // Division in C++ rounds toward zero. For -1 it gives 0 with remainder -1, corrected to step -1;
  // -30 has no remainder and stays at -1.
  if (unix_seconds % kTotpStepSeconds < 0) --step;
  return step;
}

std::string totp(std::string_view key, std::int64_t unix_seconds, int digits) {
  return hotp(key, static_cast<std::uint64_t>(totp_step(unix_seconds)), digits);
}

std::optional<std::string> parse_totp_code(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // The loop looks only at what stands before a separator, so one at the end is refused here.
  if (text.empty() || !is_digit(text.back())) return std::nullopt;
  std::string digits;
  char previous = '\0';
  for (char c : text) {
    if (is_digit(c)) {
      if (digits.size() == static_cast<std::size_t>(kTotpDigits)) return std::nullopt;
      digits += c;
    } else if ((c != ' ' && c != '-') || !is_digit(previous)) {
      return std::nullopt;  // a separator stands alone between two digits
    }
    previous = c;
  }
  if (digits.size() != static_cast<std::size_t>(kTotpDigits)) return std::nullopt;
  return digits;
}

std::optional<std::int64_t> matching_totp_step(std::string_view key, std::string_view code, std::int64_t unix_seconds,
                                               std::int64_t last_used_step) {
  if (code.size() != static_cast<std::size_t>(kTotpDigits)) return std::nullopt;
  const std::int64_t now = totp_step(unix_seconds);
  std::optional<std::int64_t> found;
  // Every candidate is computed and compared, matched or not.
  for (std::int64_t step = now - kTotpSkewSteps; step <= now + kTotpSkewSteps; ++step) {
    // A negative step would wrap to a huge counter in the cast.
    if (step < 0) continue;
    const bool same = equal_constant_time(hotp(key, static_cast<std::uint64_t>(step)), code);
    // Keeps the earliest match. At step 100 the candidates are 99, 100 and 101; with 100 already
    // used, only 101 can be accepted.
    if (same && step > last_used_step && !found) found = step;
  }
  return found;
}

std::string new_totp_secret() { return base32_encode(random_bytes(kSecretBytes)); }

std::string otpauth_uri(std::string_view issuer, std::string_view account, std::string_view base32_secret) {
  const std::string encoded_issuer = percent_encode(issuer);
  return "otpauth://totp/" + encoded_issuer + ":" + percent_encode(account) + "?secret=" +
         percent_encode(base32_secret) + "&issuer=" + encoded_issuer + "&algorithm=SHA1&digits=" +
         std::to_string(kTotpDigits) + "&period=" + std::to_string(kTotpStepSeconds);
}

}  // namespace velmora::security
