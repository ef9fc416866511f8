#include "security/secrets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "security/fernet.hpp"

namespace velmora::security {
namespace {

constexpr std::string_view kKey = "G7pWq2xVbN4mZr8TsK1yLd0cHf5jUe3a_test-key";

TEST(Secrets, EmptyStaysEmpty) {
  EXPECT_EQ(encrypt_string(kKey, ""), "");
  EXPECT_EQ(decrypt_string(kKey, ""), "");
}

TEST(Secrets, RoundTrips) {
  for (const std::string plain : {"p", "s3cr3t:with@odd%chars/", "服务器密码 🔐", "line\nbreak"}) {
    const std::string token = encrypt_string(kKey, plain);
    EXPECT_NE(token, plain);
    EXPECT_EQ(decrypt_string(kKey, token), plain);
  }
}

TEST(Secrets, SameTextGivesDifferentTokens) {
  EXPECT_NE(encrypt_string(kKey, "same"), encrypt_string(kKey, "same"));
}

TEST(Secrets, KeyTextIsTheFernetKeySource) {
  EXPECT_EQ(Fernet::from_key_text(kKey).decrypt(encrypt_string(kKey, "abc")), "abc");
  EXPECT_EQ(decrypt_string(kKey, Fernet::from_key_text(kKey).encrypt("abc")), "abc");
}

TEST(Secrets, AnyFailureGivesEmptyText) {
  const std::string token = encrypt_string(kKey, "secret");
  const std::string cases[] = {
      "not base64 at all!",
      "gAAAAABnot-a-real-token",
      token.substr(0, token.size() / 2),
      "Z" + token.substr(1),
  };
  for (const auto& bad : cases) {
    EXPECT_EQ(decrypt_string(kKey, bad), "") << bad;
  }
  EXPECT_EQ(decrypt_string("the key was changed", token), "");
}

// The one rule for stored secrets: the plain text when it decrypts, unset
// for a token that does not (never the token itself), and a value stored in
// the clear by an older version as it is.
TEST(Secrets, UnsealTellsOldClearValuesFromTokensItCannotOpen) {
  const std::string token = encrypt_string(kKey, "secret");
  std::string damaged = token;
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  const std::vector<std::pair<std::string, std::string>> cases = {
      {token, "secret"},
      {"hunter2", "hunter2"},                       // stored in the clear
      {"p@ss word/with:odd=chars", "p@ss word/with:odd=chars"},
      {encrypt_string("another key", "secret"), ""},  // the key was changed
      {damaged, ""},
      {token.substr(0, token.size() / 2), ""},       // cut short
      {"", ""},
  };
  for (const auto& [stored, read] : cases)
    EXPECT_EQ(unseal(kKey, SealedSecret(stored)).reveal(), read) << stored;
  EXPECT_TRUE(Fernet::is_token_shaped(token));
  EXPECT_FALSE(Fernet::is_token_shaped("hunter2"));
}

TEST(Secrets, PlaintextThatIsNotUtf8GivesEmptyText) {
  const std::string bytes = "caf\xe9";  // Latin-1, not UTF-8
  const std::string token = Fernet::from_key_text(kKey).encrypt(bytes);
  ASSERT_EQ(Fernet::from_key_text(kKey).decrypt(token), bytes);
  EXPECT_EQ(decrypt_string(kKey, token), "");
}

}  // namespace
}  // namespace velmora::security
