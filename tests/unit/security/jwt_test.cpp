/*
 * Checks HS256 tokens against stored PyJWT cases, an exact expected layout and a running Python
 * peer. jwt_decode_hs256 takes the current time as an argument, so expiry can be tested at chosen
 * moments; create_access_token reads the clock itself and is held between two readings. A token
 * that is malformed, expired or signed with another key comes back as an empty optional.
 */
#include "security/jwt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "security/base64.hpp"
#include "test_support.hpp"

namespace velmora::security {
namespace {

using testing::load_json;
using testing::run_python_peer;

constexpr std::string_view kKey = "jwt-test-key_5b1f0c8e2d7a4b9c";

// Keeps the fraction of the second, which the decoder's time argument accepts.
double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t unix_seconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
}

TEST(Jwt, PyJwtCases) {
  const auto data = load_json("jwt/pyjwt_cases.json");
  const std::string key = data.at("key");
  // The time comes from the file as well, so a case keeps its outcome however much later the test
  // runs.
  const double now = data.at("now");
  for (const auto& c : data.at("cases")) {
    const std::string desc = c.at("desc");
    // Declared outside the macro, because ASSERT_NO_THROW wraps its statement in a block of its
    // own and the value is needed afterwards.
    std::optional<nlohmann::json> claims;
    ASSERT_NO_THROW(claims = jwt_decode_hs256(c.at("token").get<std::string>(), key, now)) << desc;
    // A null in the file marks a token that must be refused.
    if (c.at("claims").is_null()) {
      EXPECT_EQ(claims, std::nullopt) << desc;
    } else {
      EXPECT_EQ(claims, c.at("claims")) << desc;
    }
  }
}

TEST(Jwt, EncodesTheFixedHeaderAndCompactClaims) {
  // ordered_json keeps the insertion order. Plain nlohmann::json sorts its keys and would put exp
  // first, so the exact text compared below would not match.
  const nlohmann::ordered_json claims = {{"sub", "admin"}, {"name", "管理员"}, {"exp", 2000000000}};
  const std::string token = jwt_encode_hs256(claims, kKey);
  const auto first_dot = token.find('.');
  const auto second_dot = token.find('.', first_dot + 1);
  EXPECT_EQ(token.substr(0, first_dot), base64url_encode(R"({"alg":"HS256","typ":"JWT"})", false));
  EXPECT_EQ(base64url_decode(token.substr(first_dot + 1, second_dot - first_dot - 1)),
            R"({"sub":"admin","name":"管理员","exp":2000000000})");
  EXPECT_EQ(token.find('='), std::string::npos);
  EXPECT_EQ(token.size() - second_dot - 1, 43u) << "32-byte signature, unpadded";
}

TEST(Jwt, RoundTripNeedsTheSameKey) {
  const nlohmann::ordered_json claims = {{"sub", "admin"}, {"exp", 2000000000}};
  const std::string token = jwt_encode_hs256(claims, kKey);
  EXPECT_EQ(jwt_decode_hs256(token, kKey, 1700000000), nlohmann::json(claims));
  // Differs from kKey in the last character alone.
  EXPECT_EQ(jwt_decode_hs256(token, "jwt-test-key_5b1f0c8e2d7a4b9d", 1700000000), std::nullopt);
  EXPECT_EQ(jwt_decode_hs256(token, "", 1700000000), std::nullopt);
}

TEST(Jwt, ExpiresExactlyAtExp) {
  const std::string token = jwt_encode_hs256({{"exp", 1700000100}}, kKey);
  // exp itself is already too late: a token is good only while now < exp, so a millisecond before
  // passes and equality fails.
  EXPECT_TRUE(jwt_decode_hs256(token, kKey, 1700000099.999).has_value());
  EXPECT_EQ(jwt_decode_hs256(token, kKey, 1700000100), std::nullopt);
  EXPECT_EQ(jwt_decode_hs256(token, kKey, 1700000100.001), std::nullopt);
}

TEST(Jwt, HostileInputNeverThrows) {
  const std::string body = base64url_encode(R"({"alg":"HS256"})", false);
  // A well-formed header, so the cases built on it are refused for something other than their
  // first segment.
  const std::string cases[] = {
      ".", "...", "a.b.c", body + ".." , body + "." + body + ".", std::string(5000, '.'),
      base64url_encode(std::string(100000, '['), false) + "." + body + ".x",  // parsed before the MAC check
  };
  // The 100000 open brackets are there because a parser that recurses for each level could run out
  // of stack, which no catch would handle.
  for (const auto& token : cases) {
    EXPECT_NO_THROW(EXPECT_EQ(jwt_decode_hs256(token, kKey, 0), std::nullopt));
  }
}

TEST(Jwt, AccessTokenExpiresAfterItsLifetime) {
  const nlohmann::ordered_json claims = {{"sub", "admin"}, {"exp", 1}};  // a stale exp is replaced
  const auto before = unix_seconds();
  const std::string token = create_access_token(claims, kKey, std::chrono::minutes(30));
  const auto after = unix_seconds();

  const auto decoded = jwt_decode_hs256(token, kKey, unix_now());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->at("sub"), "admin");
  const auto& exp = decoded->at("exp");
  ASSERT_TRUE(exp.is_number_integer());
  // 30 minutes are 1800 s. The token was stamped between the two readings, so both bounds are
  // inclusive.
  EXPECT_GE(exp.get<std::int64_t>(), before + 1800);
  EXPECT_LE(exp.get<std::int64_t>(), after + 1800);
}

TEST(Jwt, PyJwtAcceptsOurTokens) {
  // No exp is given, so the one checked at the end must have been added by create_access_token.
  // The braced pair of strings becomes a JSON array, not an object.
  const nlohmann::ordered_json claims = {{"sub", "admin"}, {"scope", {"read", "write"}}, {"name", "Zoë 管理员"}};
  const std::string token = create_access_token(claims, kKey, std::chrono::hours(1));
  const auto answer = run_python_peer({{"op", "jwt_decode"}, {"key", kKey}, {"token", token}});
  EXPECT_EQ(answer.at("header"), nlohmann::json({{"alg", "HS256"}, {"typ", "JWT"}}));
  const auto& decoded = answer.at("claims");
  EXPECT_EQ(decoded.at("sub"), "admin");
  EXPECT_EQ(decoded.at("scope"), nlohmann::json({"read", "write"}));
  EXPECT_EQ(decoded.at("name"), "Zoë 管理员");
  EXPECT_TRUE(decoded.at("exp").is_number_integer());
}

}  // namespace
}  // namespace velmora::security
