/*
 * Checks the strict UTF-8 validator against a table of byte strings, each with the expected
 * verdict and a reason that is printed on failure. Boundary rows are paired, the last accepted
 * value against the first refused one, such as U+10FFFF against U+110000 or U+D7FF against U+D800.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::utf8 {
namespace {

struct Case {
  std::string text;
  bool valid;
  const char* why;
};

// The NUL row gives its length, 10, because a plain literal would end at the NUL. The row
// "\xe4\xb8x" relies on x not being a hex digit: the escape stops there, which leaves E4 B8
// followed by an ASCII x.
const Case kCases[] = {
    {"", true, "empty"},
    {"plain ASCII \t\n", true, "ASCII"},
    {std::string("nul\0inside", 10), true, "NUL is a valid code point"},
    {"\xc2\x80", true, "U+0080, smallest two-byte"},
    {"\xdf\xbf", true, "U+07FF"},
    {"\xe0\xa0\x80", true, "U+0800, smallest three-byte"},
    {"\xed\x9f\xbf", true, "U+D7FF, just below the surrogates"},
    {"\xee\x80\x80", true, "U+E000, just above the surrogates"},
    {"\xef\xbf\xbf", true, "U+FFFF"},
    {"\xf0\x90\x80\x80", true, "U+10000, smallest four-byte"},
    {"\xf4\x8f\xbf\xbf", true, "U+10FFFF, largest"},
    {"中文密码 🔑 é", true, "mixed scripts"},

    {"\x80", false, "lone continuation byte"},
    {"\xbf", false, "lone continuation byte"},
    {"\xc0\x80", false, "overlong NUL"},
    {"\xc1\xbf", false, "overlong two-byte"},
    {"\xe0\x9f\xbf", false, "overlong three-byte"},
    {"\xf0\x8f\xbf\xbf", false, "overlong four-byte"},
    {"\xed\xa0\x80", false, "surrogate U+D800"},
    {"\xed\xbf\xbf", false, "surrogate U+DFFF"},
    {"\xf4\x90\x80\x80", false, "U+110000, past the end"},
    {"\xf5\x80\x80\x80", false, "lead byte F5"},
    {"\xff", false, "byte FF"},
    {"\xfe", false, "byte FE"},
    {"\xc3", false, "truncated two-byte"},
    {"\xe4\xb8", false, "truncated three-byte"},
    {"\xf0\x9f\x94", false, "truncated four-byte"},
    {"\xe4\xb8x", false, "ASCII inside a sequence"},
    {"abc\xc3", false, "truncated at the end"},
    {"\xc3\xa9\xa9", false, "extra continuation byte"},
};

TEST(Utf8, StrictValidation) {
  for (const auto& c : kCases) {
    EXPECT_EQ(is_valid(c.text), c.valid) << c.why;
  }
}

}  // namespace
}  // namespace velmora::utf8
