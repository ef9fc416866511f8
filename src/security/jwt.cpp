/*
 * Issues and checks signed JSON tokens of the form header.payload.signature. Encoding signs the
 * base64url text of the first two segments, and decoding recomputes the HMAC over that same text
 * as received, never over re-serialised JSON. Claims are parsed only after the signature matches,
 * then their time limits are compared with the caller's clock value. create_access_token adds an
 * expiry and hands over to the encoder.
 */
#include "security/jwt.hpp"

#include <algorithm>

#include "security/base64.hpp"
#include "security/digest.hpp"

namespace velmora::security {
namespace {

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

std::optional<std::string> decode_segment(std::string_view segment) {
  // base64url_decode tolerates padding; JWT segments must not carry it.
  if (segment.find('=') != std::string_view::npos) return std::nullopt;
  return base64url_decode(segment);
}

std::optional<nlohmann::json> decode_json_segment(std::string_view segment) {
  const auto bytes = decode_segment(segment);
  if (!bytes) return std::nullopt;
  // With exceptions off, a syntax error yields a discarded value, which the object test below
  // turns into nullopt.
  auto value = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;  // also rejects a parse failure (discarded)
  return value;
}

// A claim that, when present, must be a number; true when absent.
bool numeric_or_absent(const nlohmann::json& claims, const char* name) {
  const auto it = claims.find(name);
  return it == claims.end() || it->is_number();
}

}  // namespace

std::string jwt_encode_hs256(const nlohmann::ordered_json& claims, std::string_view key) {
  std::string token = base64url_encode(kHeader, false);
  token += '.';
  token += base64url_encode(claims.dump(), false);
  // Computed before the second dot is added, since the signature covers just "header.payload".
  const std::string signature = hmac_sha256(key, token);
  token += '.';
  token += base64url_encode(signature, false);
  return token;
}

std::optional<nlohmann::json> jwt_decode_hs256(std::string_view token, std::string_view key, double now_unix) {
  // Exactly two dots guarantee that both searches below succeed, so the substr offsets are valid.
  // In "aaa.bbb.ccc" the dots are at 3 and 7, and the payload is 3 characters from offset 4.
  if (std::count(token.begin(), token.end(), '.') != 2) return std::nullopt;
  const std::size_t first_dot = token.find('.');
  const std::size_t second_dot = token.find('.', first_dot + 1);
  const std::string_view signing_input = token.substr(0, second_dot);
  const std::string_view signature_text = token.substr(second_dot + 1);

  // The algorithm is fixed by us, not chosen by the token: anything but HS256 is refused.
  const auto header = decode_json_segment(token.substr(0, first_dot));
  if (!header) return std::nullopt;
  const auto alg = header->find("alg");
  // A value that is not a string also compares unequal and is refused.
  if (alg == header->end() || *alg != "HS256") {
    return std::nullopt;
  }

  const auto signature = decode_segment(signature_text);
  if (!signature || !equal_constant_time(hmac_sha256(key, signing_input), *signature)) return std::nullopt;

  auto claims = decode_json_segment(token.substr(first_dot + 1, second_dot - first_dot - 1));
  if (!claims) return std::nullopt;
  // The type check must come before get<double>() below, which throws on a string or an object.
  // "iat" is checked for its type alone and is not compared with the clock.
  if (!numeric_or_absent(*claims, "exp") || !numeric_or_absent(*claims, "nbf") ||
      !numeric_or_absent(*claims, "iat")) {
    return std::nullopt;
  }
  // No leeway: a token is dead from its "exp" second on.
  if (const auto exp = claims->find("exp"); exp != claims->end() && exp->get<double>() <= now_unix) {
    return std::nullopt;
  }
  // The bounds differ: with now_unix at 100, "nbf" 100 is already valid while "exp" 100 is already
  // expired.
  if (const auto nbf = claims->find("nbf"); nbf != claims->end() && nbf->get<double>() > now_unix) {
    return std::nullopt;
  }
  return claims;
}

// Takes claims by value, so the caller's object is left alone; an "exp" already in it is
// overwritten.
std::string create_access_token(nlohmann::ordered_json claims, std::string_view secret_key,
                                std::chrono::seconds lifetime) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  claims["exp"] = (now + lifetime).time_since_epoch().count();
  return jwt_encode_hs256(claims, secret_key);
}

}  // namespace velmora::security
