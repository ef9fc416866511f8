// Base32 against RFC 4648's vectors, and what a decoder must refuse.
#include <gtest/gtest.h>

#include "security/base32.hpp"
#include "security/random.hpp"

namespace velmora::security {
namespace {

TEST(Base32, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* padded;
  };
  const Case cases[] = {{"", ""},
                        {"f", "MY======"},
                        {"fo", "MZXQ===="},
                        {"foo", "MZXW6==="},
                        {"foob", "MZXW6YQ="},
                        {"fooba", "MZXW6YTB"},
                        {"foobar", "MZXW6YTBOI======"}};
  for (const Case& c : cases) {
    std::string unpadded(c.padded);
    unpadded.erase(unpadded.find_last_not_of('=') + 1);
    EXPECT_EQ(base32_encode(c.plain), unpadded) << c.plain;
    EXPECT_EQ(base32_decode(c.padded), c.plain) << c.padded;
    EXPECT_EQ(base32_decode(unpadded), c.plain) << unpadded;
    std::string lower = unpadded;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(base32_decode(lower), c.plain) << lower;
  }
}

TEST(Base32, TakesGroupedSecretsAndRefusesEverythingElse) {
  EXPECT_EQ(base32_decode("MZXW 6YTB OI"), "foobar") << "groups as apps show them";
  for (const char* bad : {"MZXW6YTBO",          // 9 characters: no whole number of bytes
                          "M",                  // one character
                          "MZX",                // three
                          "MZXW6YTBOJ",         // unused bits not zero
                          "MY=",                // too little padding
                          "MY=======",          // too much
                          "MZXW6YTB========",   // padding after a full group
                          "MY======MY",         // data after padding
                          "MZXW1YTB",           // 1 is not in the alphabet
                          "MZXW8YTB",           // nor 8
                          "MZXW-YTB",           // nor separators other than spaces
                          "MZXW\nYTB",
                          "MZ\xc3\xa9W"}) {
    EXPECT_EQ(base32_decode(bad), std::nullopt) << bad;
  }
}

TEST(Base32, RandomBytesComeBack) {
  for (std::size_t n = 0; n < 40; ++n) {
    const std::string bytes = random_bytes(n);
    EXPECT_EQ(base32_decode(base32_encode(bytes)), bytes) << n;
  }
}

}  // namespace
}  // namespace velmora::security
