/*
 * Feeds well-formed and broken byte strings to the UTF-8 repair function and compares the exact
 * bytes; each result must also satisfy the separate validator.
 */
#include "remote/text.hpp"

#include <gtest/gtest.h>

#include "security/utf8.hpp"

namespace velmora {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(ToValidUtf8, ReplacesEachIllFormedSubsequenceOnce) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // One replacement covers a cut-off but so far valid start: E4 BD gives one. E0 80 80 gives
  // three, because 80 may not follow E0 and each byte then counts alone.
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
    const std::string got = to_valid_utf8(c.in);
    EXPECT_EQ(got, c.out);
    EXPECT_TRUE(security::is_valid_utf8(got));
  }
}

}  // namespace
}  // namespace velmora
