/*
 * Checks bcrypt hashing, verification and recognition. Fixed hashes made by other implementations
 * prove agreement with them; fresh hashes are salted, so they are judged by their prefix and by
 * verifying them. The two directions fail differently: hash_password throws on a password or cost
 * it cannot use, whereas verify_password answers false for a wrong password or a malformed hash.
 */
#include "security/password.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::security {
namespace {

// The lowest cost bcrypt allows. Cost is an exponent, so 4 means 2^4 = 16 rounds where the default
// of 12 means 4096, which keeps the tests quick.
constexpr int kFastCost = 4;

struct KnownHash {
  std::string password;
  std::string hash;
};

// Made by pyca bcrypt (tests/tools/make_bcrypt_hashes.py), plus Openwall's
// crypt_blowfish test vector for "U*U".
const KnownHash kKnownHashes[] = {
    {"correct horse battery staple", "$2a$04$Y1L7QIz.xDiH4b2zd.tD6ehoFpc2Gwf8sIab8D29xn3D53zENVcWS"},
    {"correct horse battery staple", "$2b$04$837jQfBYwIX9N27At.un8OMV5xxnFFSO3PdiANCURJrJt//1uAAoG"},
    {"correct horse battery staple", "$2y$04$VEcPK8Ufqlz71T5r9RQ7YexZdN5rgvAlIo2p8lW9n9wugFqRB9gxK"},
    {"пароль 密码 🔑", "$2b$04$LMjWK2iFiTra2Q85RQEnl.2C/r/oh3zLkUxkQHu1Qit0CMb14qjJ."},
    {"", "$2y$04$CwgtsZB5OCUaBTcWp7XsSu8QRQeOE/Ca/AQuiTxc5qkFsMAN8Ccpy"},
    {"p@ss:w%rd/with\"quotes'\\", "$2a$04$hQTHcnHYaiYtttKjmWyShuOaRk0uOgdS2LgDm.JKJRCE1/dSZbnHe"},
    {"U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
};

TEST(Password, VerifiesKnownHashesOfEveryPrefix) {
  for (const auto& k : kKnownHashes) {
    EXPECT_TRUE(verify_password(k.password, k.hash)) << k.hash;
    // bcrypt reads no more than 72 bytes. These passwords are shorter, so the added character does
    // change the result.
    EXPECT_FALSE(verify_password(k.password + "x", k.hash)) << k.hash;
  }
}

TEST(Password, HashesVerifyAndAreSalted) {
  const std::string password = "Tr0ub4dor&3 пароль";
  const std::string hash = hash_password(password, kFastCost);
  EXPECT_TRUE(is_bcrypt_hash(hash)) << hash;
  EXPECT_EQ(hash.substr(0, 7), "$2b$04$");
  EXPECT_TRUE(verify_password(password, hash));
  EXPECT_FALSE(verify_password("Tr0ub4dor&3 парол", hash));
  EXPECT_FALSE(verify_password("", hash));
  // Password and cost are the same, so the difference has to come from the salt.
  EXPECT_NE(hash_password(password, kFastCost), hash);
}

TEST(Password, DefaultCost) {
  const std::string hash = hash_password("default cost");
  EXPECT_EQ(hash.substr(0, 7), "$2b$12$");
  EXPECT_TRUE(verify_password("default cost", hash));
}

TEST(Password, NulBytesNeverMatch) {
  // The explicit length keeps what follows the NUL; from the literal alone the string would be
  // just "abc".
  const std::string with_nul("abc\0def", 7);
  EXPECT_THROW(hash_password(with_nul, kFastCost), std::invalid_argument);
  // crypt would stop at the NUL and see "abc".
  EXPECT_FALSE(verify_password(with_nul, hash_password("abc", kFastCost)));
}

TEST(Password, ErrorsDoNotRevealThePassword) {
  // 14 visible characters plus the NUL, and it is the NUL that makes hash_password throw.
  const std::string password = std::string("hunter2-secret\0", 15);
  try {
    hash_password(password, kFastCost);
    // Reached only if nothing was thrown; without it the test would pass with no message examined.
    FAIL() << "expected an exception";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
  }
}

TEST(Password, RejectsCostsOutsideBcryptsRange) {
  // The valid range is 4 to 31, so 3 and 32 are its nearest neighbours.
  for (const int cost : {-1, 0, 3, 32}) {
    EXPECT_THROW(hash_password("pw", cost), std::invalid_argument) << cost;
  }
}

TEST(Password, MalformedHashesNeverVerify) {
  // One of the known hashes above, paired with its own password, so an altered copy can fail only
  // because of the alteration.
  const std::string good = "$2b$04$837jQfBYwIX9N27At.un8OMV5xxnFFSO3PdiANCURJrJt//1uAAoG";
  const std::string password = "correct horse battery staple";
  const std::string cases[] = {
      "",
      "*0",
      "*1",
      "not a hash",
      good.substr(0, 59),
      good + "G",
      "$2x$04$837jQfBYwIX9N27At.un8OMV5xxnFFSO3PdiANCURJrJt//1uAAoG",
      "$2b$03$837jQfBYwIX9N27At.un8OMV5xxnFFSO3PdiANCURJrJt//1uAAoG",  // cost below bcrypt's minimum
      "$2b$04$837jQfBYwIX9N27At.un8OMV5xxnFFSO3PdiANCURJrJt//1uAAoH",  // last character changed
      "$2b$04$837jQfBYwIX9N27At.un8OMV5xxnFFSO3PdiANCURJrJt//1uAAo+",
      // A valid SHA-512 crypt hash of the same password: only bcrypt is honoured.
      "$6$saltsalt$CPgxBHZBXfhC6lX1yxpdEsbQfXmg3WXVj8AoVwyNFLfb5AtbfM8k6A8yehv1z6sgzoH/DUIs7YK9hVnGhTjhW/",
  };
  for (const auto& hash : cases) {
    EXPECT_FALSE(verify_password(password, hash)) << hash;
  }
}

TEST(Password, RecognisesBcryptHashes) {
  // A 7-character prefix and 53 more (22 of salt, 31 of digest) make the 60 of a bcrypt hash.
  // Cases with a shorter prefix add an "a" to stay at 60, so they must be refused for their form
  // and not their length.
  const std::string tail(53, 'a');
  const struct {
    std::string text;
    bool expected;
  } cases[] = {
      {"$2a$10$" + tail, true},
      {"$2b$04$" + tail, true},
      {"$2y$31$" + tail, true},
      {"$2b$12$./ABCXYZabcxyz0189" + std::string(35, '/'), true},
      {"$2x$10$" + tail, false},
      {"$2$10$" + tail + "a", false},
      {"$3b$10$" + tail, false},
      {"$2b$1$" + tail + "a", false},
      {"$2b$1a$" + tail, false},
      {"$2b$10" + tail + "a", false},
      {"$2b$10$" + tail.substr(1), false},
      {"$2b$10$" + tail + "a", false},
      {"$2b$10$" + tail.substr(1) + "+", false},
      {"$2b$10$" + tail.substr(1) + "=", false},
      {"$2b$10$" + tail.substr(1) + '\0', false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Only the form is judged: a tail of plain 'a's is accepted although it was not computed from
    // a password.
    EXPECT_EQ(is_bcrypt_hash(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace velmora::security
