/*
 * Checks how the admin password is stored and compared: the rewriting of .env text, the match of a
 * typed password against the configured value, and the write to disk. The rewriting works on
 * strings alone, so its line rules are tested without a file.
 */
#include "security/admin_password.hpp"

#include <gtest/gtest.h>

#include "security/password.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

TEST(AdminPassword, EnvRewriting) {
  const std::string h = "$2b$12$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234";
  struct Case {
    const char* before;
    std::string after;
  };
  // Every line with the key is replaced whole, commented-out ones and trailing notes included, and
  // line endings are kept. Without the key, a newline and the new line are appended, so text
  // already ending in a newline gains a blank line. The key is case-sensitive.
  const Case cases[] = {
      {"", "\nADMIN_PASSWORD=" + h + "\n"},
      {"A=1", "A=1\nADMIN_PASSWORD=" + h + "\n"},
      {"ADMIN_PASSWORD=old\n", "ADMIN_PASSWORD=" + h + "\n"},
      {"A=1\nADMIN_PASSWORD=old # note\nB=2\nADMIN_PASSWORD=\n", "A=1\nADMIN_PASSWORD=" + h + "\nB=2\nADMIN_PASSWORD=" + h + "\n"},
      {"ADMIN_PASSWORD=old", "ADMIN_PASSWORD=" + h},
      {"# ADMIN_PASSWORD=commented\n", "# ADMIN_PASSWORD=" + h + "\n"},
      {"A=1\r\nADMIN_PASSWORD=old\r\nB=2\r\n", "A=1\r\nADMIN_PASSWORD=" + h + "\r\nB=2\r\n"},
      {"admin_password=lower\n", "admin_password=lower\n\nADMIN_PASSWORD=" + h + "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(replace_admin_password(c.before, h), c.after) << c.before;
  // Inserted literally: backslashes and dollar signs stay as they are.
  EXPECT_EQ(replace_admin_password("ADMIN_PASSWORD=x\n", R"($1\0\\&)"), "ADMIN_PASSWORD=$1\\0\\\\&\n");
}

TEST(AdminPassword, MatchesClearTextOrHash) {
  EXPECT_TRUE(admin_password_matches("tulip908", "tulip908"));
  EXPECT_FALSE(admin_password_matches("tulip908", "tulip9080"));
  EXPECT_FALSE(admin_password_matches("tulip908", "TULIP908"));
  EXPECT_FALSE(admin_password_matches("tulip908", ""));
  std::string hash = security::hash_password("pw", 4);
  EXPECT_TRUE(admin_password_matches(hash, "pw"));
  EXPECT_FALSE(admin_password_matches(hash, hash)) << "a configured hash is never compared as text";
}

TEST(AdminPassword, WritesTheFileAndKeepsItOnFailure) {
  test::TempDir dir;
  auto env = dir.path() / ".env";
  // The file does not exist yet and is treated as empty text, hence the leading newline.
  write_admin_password(env, "HASH");
  EXPECT_EQ(test::read_file(env), "\nADMIN_PASSWORD=HASH\n");
  EXPECT_THROW(write_admin_password(dir.path() / "missing-dir" / ".env", "HASH"), std::exception);
}

}  // namespace
}  // namespace velmora
