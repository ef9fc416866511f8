/*
 * Runs literal .env text through parse_dotenv and compares the whole result, so a lost or extra
 * entry fails as surely as a wrong value.
 */
#include "config/dotenv.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Dotenv, ReadsTheCommonForms) {
  const std::string text =
      "\xEF\xBB\xBF# comment\n"
      "\n"
      "PLAIN=value\n"
      "  SPACED  =  padded value  \n"
      "export EXPORTED=yes\n"
      "SINGLE='it''s $HOME \\n'\n"
      "DOUBLE=\"line\\nnext \\\"q\\\" $HOME\"\n"
      "HASH=$2b$12$abcdefghijklmnopqrstuv\n"
      "COMMENTED=value # trailing comment\n"
      "NOSPACE=a#b\n"
      "EMPTY=\n"
      "MULTI=\"first\n"
      "second\"\n"
      "no equals sign here\n"
      "CRLF=windows\r\n"
      "LAST=no newline";
  // SINGLE ends at its second quote and the rest of that line is dropped. Only double quotes
  // decode escapes, and $HOME or $2b is never expanded. The line without an equals sign yields no
  // entry.
  DotenvEntries want = {
      {"PLAIN", "value"},
      {"SPACED", "padded value"},
      {"EXPORTED", "yes"},
      {"SINGLE", "it"},
      {"DOUBLE", "line\nnext \"q\" $HOME"},
      {"HASH", "$2b$12$abcdefghijklmnopqrstuv"},
      {"COMMENTED", "value"},
      {"NOSPACE", "a#b"},
      {"EMPTY", ""},
      {"MULTI", "first\nsecond"},
      {"CRLF", "windows"},
      {"LAST", "no newline"},
  };
  EXPECT_EQ(parse_dotenv(text), want);
}

TEST(Dotenv, UnterminatedQuoteIsReadAsPlainText) {
  // The stray quote stays in the value, which stops at the line end. Reading on, as MULTI does
  // above, would swallow B.
  EXPECT_EQ(parse_dotenv("A=\"open\nB=2\n"), (DotenvEntries{{"A", "\"open"}, {"B", "2"}}));
}

}  // namespace
}  // namespace velmora
