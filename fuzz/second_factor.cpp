// What an operator types as a second factor, and the base32 secrets: any
// bytes as a one-time code, a recovery code or a base32 text are refused or
// read without an exception; what is read has its one form (six digits; 16
// base32 characters; bytes that encode back to the letters typed); any
// bytes as a key give a code of six digits, which matches its own step and
// no step already used.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "security/base32.hpp"
#include "security/recovery_codes.hpp"
#include "security/totp.hpp"
#include "support/check.hpp"

namespace security = velmora::security;
using velmora::fuzz::shown;

namespace {

// The letters of a base32 text as encode() writes them: upper case, no
// spaces, no padding.
std::string canonical_base32(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '=') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto bytes = security::base32_decode(text)) {
    FUZZ_CHECK(security::base32_encode(*bytes) == canonical_base32(text), shown(text));
  }
  const std::string encoded = security::base32_encode(text);
  FUZZ_CHECK(security::base32_decode(encoded) == std::string(text), shown(text));

  if (const auto code = security::parse_totp_code(text)) {
    FUZZ_CHECK(code->size() == 6 && all_digits(*code), shown(text));
    FUZZ_CHECK(security::parse_totp_code(*code) == code, shown(text));
  }
  if (const auto parsed = security::parse_recovery_code(text)) {
    FUZZ_CHECK(parsed->size() == 16, shown(text));
    FUZZ_CHECK(security::parse_recovery_code(*parsed) == parsed, shown(text));
    FUZZ_CHECK(security::recovery_code_digest(*parsed).size() == 64, shown(text));
  }

  FuzzedDataProvider in(data, size);
  const auto unix_seconds = in.ConsumeIntegralInRange<std::int64_t>(0, std::int64_t{1} << 40);
  const auto digits = in.ConsumeIntegralInRange<int>(6, 9);
  const std::string entered = in.ConsumeRandomLengthString(16);
  const std::string key = in.ConsumeRemainingBytesAsString();
  const std::int64_t step = security::totp_step(unix_seconds);
  const std::string code = security::totp(key, unix_seconds);
  FUZZ_CHECK(code.size() == 6 && all_digits(code), shown(key));
  FUZZ_CHECK(security::hotp(key, static_cast<std::uint64_t>(step), digits).size() == static_cast<std::size_t>(digits),
             shown(key));
  FUZZ_CHECK(security::matching_totp_step(key, code, unix_seconds, step - 2).has_value(), shown(key));
  FUZZ_CHECK(!security::matching_totp_step(key, code, unix_seconds, step + 1), shown(key));
  if (const auto matched = security::matching_totp_step(key, entered, unix_seconds, -1)) {
    FUZZ_CHECK(*matched >= step - 1 && *matched <= step + 1, shown(entered));
    FUZZ_CHECK(security::hotp(key, static_cast<std::uint64_t>(*matched)) == entered, shown(entered));
  }
  return 0;
}
