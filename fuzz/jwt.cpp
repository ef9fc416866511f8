// The bearer check: any text as a token is refused without an exception
// unless it is signed with the key; claims signed with the key come back as
// they went in, within their validity; a token with one character changed,
// or checked with another key, is refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include "security/jwt.hpp"
#include "support/check.hpp"

using velmora::fuzz::shown;
namespace security = velmora::security;

namespace {

constexpr std::string_view kKey = "fuzz-jwt-secret";
constexpr std::string_view kOtherKey = "fuzz-jwt-secret-2";
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// A fixed "now", so that a failure replays: 2024-05-01T00:00:00Z.
constexpr double kNow = 1714521600.0;

// Whether a claim that must be a number is absent or one, and the time
// claims admit kNow.
bool valid_now(const nlohmann::json& claims) {
  for (const char* name : {"exp", "nbf", "iat"}) {
    if (claims.contains(name) && !claims[name].is_number()) return false;
  }
  if (claims.contains("exp") && !(claims["exp"].get<double>() > kNow)) return false;
  if (claims.contains("nbf") && !(claims["nbf"].get<double>() <= kNow)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto claims = security::jwt_decode_hs256(text, kKey, kNow)) {
    // Only the corpus's own tokens get here.
    FUZZ_CHECK(claims->is_object() && valid_now(*claims), claims->dump());
    FUZZ_CHECK(!security::jwt_decode_hs256(text, kOtherKey, kNow));
  }

  FuzzedDataProvider in(data, size);
  const auto where = in.ConsumeIntegral<std::size_t>();
  const auto shift = in.ConsumeIntegralInRange<std::size_t>(1, kAlphabet.size() - 1);
  const std::string claims_text = in.ConsumeRemainingBytesAsString();
  const auto claims = nlohmann::ordered_json::parse(claims_text, nullptr, /*allow_exceptions=*/false);
  if (!claims.is_object()) return 0;

  const std::string token = security::jwt_encode_hs256(claims, kKey);
  const auto plain_claims = nlohmann::json::parse(claims.dump());
  const auto back = security::jwt_decode_hs256(token, kKey, kNow);
  if (valid_now(plain_claims)) {
    FUZZ_CHECK(back && *back == plain_claims, shown(token));
  } else {
    FUZZ_CHECK(!back, shown(token));
  }
  FUZZ_CHECK(!security::jwt_decode_hs256(token, kOtherKey, kNow));

  std::string changed = token;
  const std::size_t at = where % token.size();
  const std::size_t index = kAlphabet.find(changed[at]);
  changed[at] = index == std::string_view::npos ? 'A' : kAlphabet[(index + shift) % kAlphabet.size()];
  FUZZ_CHECK(!security::jwt_decode_hs256(changed, kKey, kNow), shown(changed));
  return 0;
}
