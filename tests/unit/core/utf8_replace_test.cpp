/*
 * Checks the repair of malformed UTF-8, by replacement with U+FFFD or by removal, and the trimming
 * of Unicode white space; each replaced text must also pass the validator.
 */
#include <gtest/gtest.h>

#include "core/utf8.hpp"

namespace velmora {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Utf8, ReplacesEachIllFormedSubsequenceOnce) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // E4 BD at the end is a valid beginning of a three-byte character, so both bytes yield one
  // U+FFFD; E0 80 80 already fails at its second byte, so each byte yields its own.
  const Case cases[] = {
      {"ascii", "plain text\n", "plain text\n"},
      {"valid multi-byte", "你好 \xF0\x9F\x98\x80", "你好 \xF0\x9F\x98\x80"},
      {"stray continuation byte", "a\x80z", "a" + kFFFD + "z"},
      {"invalid lead bytes", "\xC0\xC1\xF5\xFF", kFFFD + kFFFD + kFFFD + kFFFD},
      {"sequence cut short at the end", "ok\xE4\xBD", "ok" + kFFFD},
      {"sequence cut short by ascii", "\xE4\xBD" "a", kFFFD + "a"},
      {"overlong form", "\xE0\x80\x80", kFFFD + kFFFD + kFFFD},
      {"surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"latin-1 text", "caf\xE9!", "caf" + kFFFD + "!"},
      {"nul bytes kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = utf8::replace_invalid(c.in);
    EXPECT_EQ(got, c.out);
    EXPECT_TRUE(utf8::is_valid(got));
  }
}

TEST(Utf8, DropsUndecodableBytesAndStripsUnicodeSpace) {
  EXPECT_EQ(utf8::drop_invalid("a\x80" "b\xE4\xBD" "c\xFF"), "abc");
  EXPECT_EQ(utf8::strip_space("\xE3\x80\x80 \t x y\xC2\xA0\r\n"), "x y");
  // The control byte 1C counts as white space here, so nothing remains.
  EXPECT_EQ(utf8::strip_space(" \x1c "), "");
}

}  // namespace
}  // namespace velmora
