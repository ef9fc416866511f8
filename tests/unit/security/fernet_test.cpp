/*
 * Pins down the Fernet token format and what decrypt refuses. JSON vectors fix the exact token for
 * a given key, time and IV; the fixture then takes tokens apart as raw bytes, alters them and
 * encodes them again to see whether they are still accepted. encrypt_at takes time and IV as
 * arguments and so gives repeatable output, while encrypt supplies both itself. A bad token yields
 * an empty optional, whereas a key or IV of the wrong size throws.
 */
#include "security/fernet.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>

#include "security/base64.hpp"
#include "test_support.hpp"

namespace velmora::security {
namespace {

using testing::from_hex;
using testing::load_json;

// "1985-10-26T01:20:00-07:00" -> Unix seconds.
std::int64_t parse_iso_time(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, oh = 0, om = 0;
  char sign = 0;
  // sscanf returns how many fields it filled, so fewer than nine means a part is missing. %c
  // accepts any character as the sign, hence the separate test for '+' and '-'.
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &y, &mo, &d, &h, &mi, &s, &sign, &oh, &om) != 9 ||
      (sign != '+' && sign != '-')) {
    throw std::invalid_argument("unexpected time " + text);
  }
  using namespace std::chrono;
  const sys_days day = year{y} / month{static_cast<unsigned>(mo)} / static_cast<unsigned>(d);
  const auto offset = hours{oh} + minutes{om};
  const auto local = day + hours{h} + minutes{mi} + seconds{s};
  // A positive offset means local time is ahead of UTC, so it is subtracted: 03:46:40+02:00 is
  // 01:46:40 UTC, and 01:20:00-07:00 is 08:20:00 UTC. The sum has second precision, so count()
  // gives whole seconds.
  return (sign == '+' ? local - offset : local + offset).time_since_epoch().count();
}

TEST(FernetVectors, TimeParsing) {
  EXPECT_EQ(parse_iso_time("1970-01-01T00:00:00+00:00"), 0);
  EXPECT_EQ(parse_iso_time("1985-10-26T01:20:00-07:00"), 499162800);
  EXPECT_EQ(parse_iso_time("2001-09-09T03:46:40+02:00"), 1000000000);
}

// value() throws if the secret does not decode, so a broken vector fails the test instead of
// running it with another key.
Fernet fernet_from_secret(const nlohmann::json& entry) {
  return Fernet(base64url_decode(entry.at("secret").get<std::string>()).value());
}

TEST(FernetVectors, GenerateGivesThePublishedToken) {
  for (const auto& entry : load_json("fernet/generate.json")) {
    std::string iv;
    // The JSON lists the IV as numbers; each one becomes a single byte of the string that
    // encrypt_at expects.
    for (const int b : entry.at("iv")) iv += static_cast<char>(b);
    EXPECT_EQ(fernet_from_secret(entry).encrypt_at(entry.at("src").get<std::string>(),
                                                   parse_iso_time(entry.at("now").get<std::string>()), iv),
              entry.at("token").get<std::string>());
  }
}

TEST(FernetVectors, VerifyDecryptsToTheSource) {
  for (const auto& entry : load_json("fernet/verify.json")) {
    EXPECT_EQ(fernet_from_secret(entry).decrypt(entry.at("token").get<std::string>()),
              entry.at("src").get<std::string>());
  }
}

TEST(FernetVectors, InvalidTokensFailExceptForAge) {
  // These two fail only the reference's TTL and clock-skew checks; stored
  // secrets never age, so they are good tokens here.
  const std::set<std::string> only_too_old_or_new = {"far-future TS (unacceptable clock skew)", "expired TTL"};
  int seen_age_cases = 0;
  for (const auto& entry : load_json("fernet/invalid.json")) {
    const std::string desc = entry.at("desc");
    const auto plain = fernet_from_secret(entry).decrypt(entry.at("token").get<std::string>());
    if (only_too_old_or_new.count(desc)) {
      ++seen_age_cases;
      EXPECT_TRUE(plain.has_value()) << desc;
    } else {
      EXPECT_EQ(plain, std::nullopt) << desc;
    }
  }
  // Guards the exceptions above: if a description in the JSON were reworded or dropped, its case
  // would no longer be counted here.
  EXPECT_EQ(seen_age_cases, 2);
}

class FernetTest : public ::testing::Test {
 protected:
  // Must stay above fernet_: members are initialised in declaration order, and fernet_ is built
  // from this key.
  const std::string raw_key_ = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Fernet fernet_{raw_key_};

  // Builds a token from raw fields with a correct HMAC, to reach the checks
  // that come after authentication.
  std::string signed_token(std::string raw) const {
    unsigned char mac[32];
    unsigned int len = 0;
    // Fernet splits its 32-byte key: the first 16 bytes sign and the last 16 encrypt, so only the
    // first half goes in here. The MAC covers all of raw, version byte included, and is appended
    // after it.
    HMAC(EVP_sha256(), raw_key_.data(), 16, reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), mac,
         &len);
    raw.append(reinterpret_cast<const char*>(mac), len);
    return base64url_encode(raw, true);
  }

  // Returns version, time, IV and ciphertext of a fresh token by cutting off the trailing 32-byte
  // HMAC. A test can alter these fields and pass them to signed_token.
  std::string raw_fields(std::string_view plain) const {
    const std::string raw = base64url_decode(fernet_.encrypt(plain)).value();
    return raw.substr(0, raw.size() - 32);
  }
};

TEST_F(FernetTest, RejectsKeysAndIvsOfTheWrongSize) {
  // Only 32 bytes make a key. 31 and 33 are the nearest misses, 16 is just one half, and 44 is the
  // length that 32 bytes have as padded base64.
  for (const std::size_t size : {0u, 16u, 31u, 33u, 44u}) {
    EXPECT_THROW(Fernet(std::string(size, 'k')), std::invalid_argument) << size;
  }
  EXPECT_THROW(fernet_.encrypt_at("x", 0, std::string(15, '\0')), std::invalid_argument);
  EXPECT_THROW(fernet_.encrypt_at("x", 0, std::string(17, '\0')), std::invalid_argument);
}

TEST_F(FernetTest, KeyTextIsHashedWithSha256) {
  const std::string iv(16, '\x42');
  const Fernet from_text = Fernet::from_key_text("abc");
  // This is the SHA-256 digest of "abc". With time and IV held equal, equal tokens show that both
  // objects use the same key.
  const Fernet from_digest(from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(from_text.encrypt_at("secret", 1700000000, iv), from_digest.encrypt_at("secret", 1700000000, iv));
}

TEST_F(FernetTest, TokenLayout) {
  const std::string iv = from_hex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
  for (std::size_t n = 0; n <= 33; ++n) {
    const std::string token = fernet_.encrypt_at(std::string(n, 'p'), 0x0102030405060708, iv);
    const std::string raw = base64url_decode(token).value();
    // Padding adds 1 to 16 bytes, so a text that fills its last block gains another one: n = 15
    // gives 16 bytes of ciphertext, n = 16 gives 32 and n = 33 gives 48.
    const std::size_t ciphertext = (n / 16 + 1) * 16;
    ASSERT_EQ(raw.size(), 1 + 8 + 16 + ciphertext + 32) << n;
    // The version byte 0x80, then the time as eight bytes with the highest first.
    EXPECT_EQ(raw.substr(0, 9), from_hex("800102030405060708"));
    EXPECT_EQ(raw.substr(9, 16), iv);
    EXPECT_EQ(token, base64url_encode(raw, true)) << "padded URL-safe base64";
  }
}

TEST_F(FernetTest, EncryptUsesTheCurrentTime) {
  const auto read_time = [](const std::string& token) {
    const std::string raw = base64url_decode(token).value();
    std::int64_t t = 0;
    // Rebuilds the time from bytes 1 to 8, highest first. Without the cast a byte of 0x80 or more
    // could be sign-extended, and the OR would then overwrite the bits already collected.
    for (int i = 1; i <= 8; ++i) t = t << 8 | static_cast<unsigned char>(raw[i]);
    return t;
  };
  const auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
  // Reading the clock on both sides of the call keeps the test valid when a second ticks over in
  // between.
  const auto before = now();
  const std::int64_t stamped = read_time(fernet_.encrypt("x"));
  const auto after = now();
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
}

TEST_F(FernetTest, RoundTrips) {
  // 15, 16 and 17 bytes straddle the block edge. The binary text is given an explicit length so
  // that its NUL does not cut it short.
  const std::string plains[] = {
      "",
      "a",
      std::string(15, 'b'),
      std::string(16, 'c'),
      std::string(17, 'd'),
      "中文密码：服务器的口令",
      std::string("binary\0\xff\x80 bytes", 16),
      std::string(10000, 'z'),
  };
  for (const auto& plain : plains) {
    EXPECT_EQ(fernet_.decrypt(fernet_.encrypt(plain)), plain) << plain.size();
  }
}

TEST_F(FernetTest, SameTextGivesDifferentTokens) {
  const std::string a = fernet_.encrypt("same");
  const std::string b = fernet_.encrypt("same");
  // Both calls may fall in the same second, so the timestamp cannot be relied on to tell the
  // tokens apart; the IV has to.
  EXPECT_NE(a, b);
  EXPECT_EQ(fernet_.decrypt(a), "same");
  EXPECT_EQ(fernet_.decrypt(b), "same");
}

TEST_F(FernetTest, WrongKeyFails) {
  const std::string token = fernet_.encrypt("secret");
  EXPECT_EQ(Fernet::from_key_text("another key").decrypt(token), std::nullopt);
}

TEST_F(FernetTest, EveryFlippedBitIsDetected) {
  const std::string raw = base64url_decode(fernet_.encrypt("tamper with me")).value();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Tries the lowest and the highest bit of each byte, from the version through to the MAC. The
    // changed bytes are encoded again, so the token is still good base64 and the refusal must come
    // from the checks behind decoding.
    for (const unsigned char bit : {0x01, 0x80}) {
      std::string changed = raw;
      changed[i] = static_cast<char>(changed[i] ^ bit);
      EXPECT_EQ(fernet_.decrypt(base64url_encode(changed, true)), std::nullopt) << "byte " << i;
    }
  }
}

TEST_F(FernetTest, MalformedTokensFail) {
  const std::string token = fernet_.encrypt("0123456789abcdef0123");
  // 20 bytes of text give 32 of ciphertext, so raw has 1 + 8 + 16 + 32 + 32 = 89 bytes. Cut to 57
  // it has just the length of the fixed fields plus a MAC.
  const std::string raw = base64url_decode(token).value();
  const std::string cases[] = {
      "",
      "gAAAAA",
      token.substr(0, token.size() - 4),          // last group cut off
      base64url_encode(raw.substr(0, 57), true),  // no ciphertext at all
      base64url_encode(raw + std::string(16, '\0'), true),
      token + "=",
      token.substr(0, 10) + "+" + token.substr(11),  // standard alphabet
      token.substr(0, 10) + "\n" + token.substr(10),
  };
  for (const auto& bad : cases) {
    EXPECT_EQ(fernet_.decrypt(bad), std::nullopt) << bad;
  }
}

TEST_F(FernetTest, StructuralChecksHoldEvenWithAValidMac) {
  const std::string fields = raw_fields("sixteen byte msg");  // 48-byte ciphertext
  std::string other_version = fields;
  other_version[0] = '\x81';
  const std::string cases[] = {
      signed_token(other_version),
      signed_token(fields.substr(0, 25)),             // empty ciphertext
      signed_token(fields.substr(0, fields.size() - 5)),  // not whole blocks
  };
  for (const auto& token : cases) {
    EXPECT_EQ(fernet_.decrypt(token), std::nullopt);
  }
  // Without this control, the refusals above could simply mean that signed_token computes a wrong
  // MAC.
  EXPECT_EQ(fernet_.decrypt(signed_token(fields)), "sixteen byte msg") << "the helper signs correctly";
}

}  // namespace
}  // namespace velmora::security
