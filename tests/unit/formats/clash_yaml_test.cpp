/*
 * Pins the exact text that the YAML writer produces. Table rows send one string through
 * yaml_scalar and check the style it picks: plain, single-quoted, or double-quoted with escapes.
 * The lookalike and ordinary tables also check yaml_reads_as_non_text, which tells whether a
 * reader could take the bare text for another type. The remaining cases build YamlValue trees and
 * compare whole to_yaml documents, where keys are sorted and strings follow the same scalar rules.
 */
#include "formats/clash_yaml.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

struct ScalarCase {
  std::string text;
  std::string written;
};

// What a YAML 1.1 or 1.2 reader (PyYAML, ruamel.yaml, Go's yaml.v3) would
// take for null, bool, int, float, timestamp or a merge/value key: each must
// be quoted so that it reads back as text.
const ScalarCase kTypeLookalikes[] = {
    {"", "''"},
    {"~", "'~'"},
    {"null", "'null'"},
    {"Null", "'Null'"},
    {"NULL", "'NULL'"},
    {"true", "'true'"},
    {"False", "'False'"},
    {"yes", "'yes'"},
    {"No", "'No'"},
    {"on", "'on'"},
    {"OFF", "'OFF'"},
    {"y", "'y'"},
    {"N", "'N'"},
    {"12345678", "'12345678'"},
    {"0", "'0'"},
    {"+1", "'+1'"},
    {"-7", "'-7'"},
    {"1_000", "'1_000'"},
    {"017", "'017'"},
    {"0912345678901234", "'0912345678901234'"},  // not octal, but a float to Go
    {"1234e56789012345", "'1234e56789012345'"},  // 1.2 float (out of range)
    {"1e5", "'1e5'"},
    {"1.5", "'1.5'"},
    {"1.", "'1.'"},
    {".5", "'.5'"},
    {"-.5", "'-.5'"},
    {"6.8523015e+5", "'6.8523015e+5'"},
    {".inf", "'.inf'"},
    {"-.Inf", "'-.Inf'"},
    {".NaN", "'.NaN'"},
    {"0x1F", "'0x1F'"},
    {"0X1f", "'0X1f'"},  // Go's syntax accepts the upper-case prefix
    {"0o17", "'0o17'"},
    {"0b101", "'0b101'"},
    {"-0x_1F", "'-0x_1F'"},
    {"0_x1F", "'0_x1F'"},  // yaml.v3 drops underscores before parsing
    {"+_", "'+_'"},        // ruamel's 1.2 int pattern takes it (and fails to build it)
    {"._", "'._'"},
    {"12:30", "'12:30'"},  // 1.1 base 60
    {"190:20:30.15", "'190:20:30.15'"},
    {"1:2:3:4:5:6:7:8", "'1:2:3:4:5:6:7:8'"},
    {"2024-01-31", "'2024-01-31'"},
    {"2024-1-5", "'2024-1-5'"},
    {"2001-12-14t21:59:43.10-05:00", "'2001-12-14t21:59:43.10-05:00'"},
    {"2001-12-14 21:59:43.10 -5", "'2001-12-14 21:59:43.10 -5'"},
    {"2001-12-15T02:59:43.1Z", "'2001-12-15T02:59:43.1Z'"},
    {"<<", "'<<'"},
    {"=", "'='"},
};

// Unquoted, a row could come back as another type: 12:30, for instance, is the base-60 number 750
// in YAML 1.1. The predicate is checked along with the writer so that the two cannot drift apart.
TEST(YamlScalar, TypeLookalikesAreQuoted) {
  for (const auto& c : kTypeLookalikes) {
    EXPECT_EQ(yaml_scalar(c.text), c.written) << c.text;
    EXPECT_TRUE(yaml_reads_as_non_text(c.text)) << c.text;
  }
}

// Near misses stay plain: quoting them would be harmless to readers but
// would change the document's text for ordinary values.
const ScalarCase kPlain[] = {
    {"a", "a"},
    {"vless", "vless"},
    {"xtls-rprx-vision", "xtls-rprx-vision"},
    {"b831381d-6324-4d53-ad4f-8cda48b30811", "b831381d-6324-4d53-ad4f-8cda48b30811"},
    {"6ba85179e30d4fc2", "6ba85179e30d4fc2"},
    {"-Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBLiFWEA", "-Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBLiFWEA"},
    {"203.0.113.10", "203.0.113.10"},
    {"2001:db8::1", "2001:db8::1"},
    {"::1", "::1"},
    {"www.microsoft.com", "www.microsoft.com"},
    {"MATCH,TikTok节点", "MATCH,TikTok节点"},
    {"香港 01", "香港 01"},
    {"😀 emoji", "😀 emoji"},
    {"it's \"fine\"", "it's \"fine\""},
    {"a#b", "a#b"},
    {"a:b", "a:b"},
    {"-x", "-x"},
    {"?x", "?x"},
    {":x", ":x"},
    {"x - y", "x - y"},
    {"a\\b", "a\\b"},
    {"+", "+"},
    {"_1", "_1"},
    {"1e", "1e"},
    {"0x", "0x"},
    {"1.2.3", "1.2.3"},
    {"12:60", "12:60"},
    {"2024-01-31x", "2024-01-31x"},
    {"yes!", "yes!"},
    {"nullx", "nullx"},
    {"inf", "inf"},
    {"--x", "--x"},
    {"..x", "..x"},
    {"a\xc2\xa0" "b", "a\xc2\xa0" "b"},  // no-break space is printable
};

// The near misses fail on one detail: 12:60 does not end in a valid base-60 digit, 1e lacks its
// exponent digits, 0x has no digits at all. -x and :x stay plain because no space follows the
// indicator.
TEST(YamlScalar, OrdinaryTextStaysPlain) {
  for (const auto& c : kPlain) {
    EXPECT_EQ(yaml_scalar(c.text), c.written) << c.text;
    EXPECT_FALSE(yaml_reads_as_non_text(c.text)) << c.text;
  }
}

// Here it is YAML syntax, not type guessing, that rules out plain text. Inside single quotes the
// only escape is a doubled quote, so a lone ' is written as four: the opening one, the doubled
// pair and the closing one.
TEST(YamlScalar, IndicatorsAndWhitespaceAreSingleQuoted) {
  const ScalarCase cases[] = {
      {"'", "''''"},
      {"'q", "'''q'"},
      {"\"q", "'\"q'"},
      {"'it's'", "'''it''s'''"},
      {"#x", "'#x'"},
      {"x #y", "'x #y'"},
      {"x: y", "'x: y'"},
      {"x:", "'x:'"},
      {"-", "'-'"},
      {"- x", "'- x'"},
      {"? x", "'? x'"},
      {": x", "': x'"},
      {"@x", "'@x'"},
      {"*x", "'*x'"},
      {"&x", "'&x'"},
      {"!x", "'!x'"},
      {"%x", "'%x'"},
      {"`x", "'`x'"},
      {"|", "'|'"},
      {">", "'>'"},
      {",x", "',x'"},
      {"[x]", "'[x]'"},
      {"{x: 1}", "'{x: 1}'"},
      {"---", "'---'"},
      {"---x", "'---x'"},
      {"...", "'...'"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {" ", "' '"},
      {"中文 ", "'中文 '"},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml_scalar(c.text), c.written) << c.text;
}

TEST(YamlScalar, BreaksAndControlsAreDoubleQuotedWithEscapes) {
  const ScalarCase cases[] = {
      {"a\nb", R"("a\nb")"},
      {"a\r\nb", R"("a\r\nb")"},
      {"\n", R"("\n")"},
      {"tab\there", R"("tab\there")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\x01\x07\x08\x0b\x0c\x1b\x1f\x7f", R"("\x01\a\b\v\f\e\x1F\x7F")"},
      {"quote \" and \\ \nx", R"("quote \" and \\ \nx")"},
      {"'single' \n", R"("'single' \n")"},
      {"\xc2\x85\xc2\x9f", R"("\N\x9F")"},                   // NEL and a C1 control
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\L\P")"},             // line and paragraph separators
      {"bom\xef\xbb\xbf", R"("bom\uFEFF")"},                 // byte-order mark inside the text
      {"中文\n😀", "\"中文\\n😀\""},                          // non-ASCII still written as is
  };
  // The message shows the expected text, since the input can hold raw control bytes.
  for (const auto& c : cases) EXPECT_EQ(yaml_scalar(c.text), c.written) << c.written;
}

// Each bad byte gets its own U+FFFD here, so the cut-off E4 B8 gives two, where
// utf8::replace_invalid gives one for such a sequence.
TEST(YamlScalar, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(yaml_scalar("a\xff"), "a\xef\xbf\xbd");
  EXPECT_EQ(yaml_scalar("\xe4\xb8"), "\xef\xbf\xbd\xef\xbf\xbd");        // truncated sequence
  EXPECT_EQ(yaml_scalar("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  EXPECT_EQ(yaml_scalar("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");        // overlong "/"
  EXPECT_EQ(yaml_scalar("\xff\n"), "\"\xef\xbf\xbd\\n\"");
}

// Keys are added out of order to show that the writer sorts them at every depth. Items of a
// sequence start in the column of their key, an item's further keys line up two columns in, and a
// nested sequence begins on its parent's line as "- - x". Empty containers are written as [] or
// {}.
TEST(YamlDocument, BlockLayout) {
  auto inner = YamlValue::mapping();
  inner.set("b", YamlValue::integer(-3)).set("a", YamlValue::boolean(false));
  auto item = YamlValue::mapping();
  // text("1") is quoted in the output while integer values are bare: the value's type decides, not
  // its look.
  item.set("z", YamlValue::text("1")).set("m", std::move(inner)).set("list", YamlValue::sequence());
  auto nested = YamlValue::sequence();
  nested.push_back(YamlValue::text("x")).push_back(YamlValue::text("y"));
  auto seq = YamlValue::sequence();
  seq.push_back(std::move(item))
      .push_back(YamlValue::text("plain"))
      .push_back(YamlValue())
      .push_back(std::move(nested))
      .push_back(YamlValue::mapping());
  auto root = YamlValue::mapping();
  root.set("seq", std::move(seq))
      .set("empty", YamlValue::sequence())
      .set("map", YamlValue::mapping().set("k", YamlValue::text("v")))
      .set("port", YamlValue::integer(443))
      .set("port", YamlValue::integer(8443));  // a repeated key replaces the value
  EXPECT_EQ(to_yaml(root),
            "empty: []\n"
            "map:\n"
            "  k: v\n"
            "port: 8443\n"
            "seq:\n"
            "- list: []\n"
            "  m:\n"
            "    a: false\n"
            "    b: -3\n"
            "  z: '1'\n"
            "- plain\n"
            "- null\n"
            "- - x\n"
            "  - 'y'\n"  // a YAML 1.1 bool
            "- {}\n");
}

TEST(YamlDocument, KeysInCodePointOrder) {
  auto root = YamlValue::mapping();
  // Z is 5A and a is 61, so the capital comes first; the hyphen, 2D, puts a-b before ab, and ä
  // (E4) precedes é (E9). No locale's alphabet is involved.
  for (const char* key : {"é", "z", "Z", "a-b", "ab", "a", "中", "😀", "ä"}) root.set(key, YamlValue::integer(1));
  EXPECT_EQ(to_yaml(root),
            "Z: 1\na: 1\na-b: 1\nab: 1\nz: 1\nä: 1\né: 1\n中: 1\n😀: 1\n");
}

TEST(YamlDocument, KeysAreQuotedLikeValues) {
  auto root = YamlValue::mapping();
  // Unquoted, "on" would be a boolean key in YAML 1.1, and "a: b" would end at its first colon.
  root.set("on", YamlValue::text("x")).set("a: b", YamlValue::text("v"));
  EXPECT_EQ(to_yaml(root), "'a: b': v\n'on': x\n");
}

TEST(YamlDocument, EmptyAndScalarRoots) {
  EXPECT_EQ(to_yaml(YamlValue::mapping()), "{}\n");
  EXPECT_EQ(to_yaml(YamlValue::sequence()), "[]\n");
  EXPECT_EQ(to_yaml(YamlValue::text("12")), "'12'\n");
  // push_back belongs to sequences and set to mappings; on the wrong kind they throw instead of
  // converting the value.
  EXPECT_THROW(YamlValue::text("x").push_back(YamlValue()), std::logic_error);
  EXPECT_THROW(YamlValue::sequence().set("k", YamlValue()), std::logic_error);
}

}  // namespace
}  // namespace velmora
