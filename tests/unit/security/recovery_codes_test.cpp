// Recovery codes: their shown form, what an operator may type, their digests.
#include <set>

#include <gtest/gtest.h>

#include "security/recovery_codes.hpp"

namespace velmora::security {
namespace {

TEST(RecoveryCodes, TenDistinctCodesInGroupsOfFour) {
  const std::vector<std::string> codes = new_recovery_codes();
  ASSERT_EQ(codes.size(), kRecoveryCodeCount);
  // Digests go into a set, so two equal codes would collapse into one entry and the final count
  // would fall short.
  std::set<std::string> digests;
  for (const std::string& code : codes) {
    ASSERT_EQ(code.size(), 19u) << code;
    for (std::size_t i = 0; i < code.size(); ++i) {
      // Dashes sit at indexes 4, 9 and 14: 16 characters plus 3 dashes give the length of 19
      // checked above.
      if (i % 5 == 4) {
        EXPECT_EQ(code[i], '-') << code;
      } else {
        // The lower-case base32 alphabet has the letters and the digits 2 to 7, so 0, 1, 8 and 9
        // cannot appear.
        EXPECT_TRUE((code[i] >= 'a' && code[i] <= 'z') || (code[i] >= '2' && code[i] <= '7')) << code;
      }
    }
    const auto parsed = parse_recovery_code(code);
    ASSERT_TRUE(parsed) << code;
    digests.insert(recovery_code_digest(*parsed));
  }
  EXPECT_EQ(digests.size(), kRecoveryCodeCount);
}

TEST(RecoveryCodes, TypedForms) {
  struct Case {
    const char* text;
    std::optional<std::string> parsed;
  };
  const Case cases[] = {
      {"abcd-efgh-ijkl-mn23", "abcdefghijklmn23"},
      {"ABCD-EFGH-IJKL-MN23", "abcdefghijklmn23"},
      {" abcd efgh ijkl mn23 ", "abcdefghijklmn23"},
      {"abcdefghijklmn23", "abcdefghijklmn23"},
      {"abcd-efgh-ijkl-mn2", std::nullopt},     // one short
      {"abcd-efgh-ijkl-mn234", std::nullopt},   // one over
      {"abcd-efgh-ijkl-mn18", std::nullopt},    // 1 and 8 are not base32
      {"abcd_efgh_ijkl_mn23", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_recovery_code(c.text), c.parsed) << c.text;
  // The last 16 characters alone are a valid code, so the refusal must come from the 200 dashes in
  // front of them.
  EXPECT_EQ(parse_recovery_code(std::string(200, '-') + "abcdefghijklmn23"), std::nullopt) << "far too long";
  // SHA-256 of the parsed form, in hex.
  EXPECT_EQ(recovery_code_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace velmora::security
