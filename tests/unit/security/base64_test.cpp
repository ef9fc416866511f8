/*
 * Checks the encoders and decoders of both base64 alphabets from three sides: fixed vectors, round
 * trips over growing input, and texts that must be refused. The vectors are written once in padded
 * standard form, and two helpers derive the URL-safe and unpadded spellings from it. The decoders
 * report bad text as an empty optional, not by throwing.
 */
#include "security/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::security {
namespace {

struct Vector {
  std::string bytes;
  std::string standard;  // padded
};

// RFC 4648 section 10, plus bytes that differ between the two alphabets.
const Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/"},
    {"\xfb\xff", "+/8="},
    {std::string("\0\0\0\0", 4), "AAAAAA=="},
};

// Only the two symbols that differ are swapped; '=' stays, so "+/8=" becomes "-_8=".
std::string to_url_alphabet(std::string s) {
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// Without a '=' find gives npos and substr returns the whole string, so "Zm9v" passes through
// unchanged while "Zg==" becomes "Zg".
std::string without_padding(std::string s) { return s.substr(0, s.find('=')); }

TEST(Base64, KnownVectorsInBothAlphabets) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.standard);
    const std::string url = to_url_alphabet(v.standard);
    EXPECT_EQ(base64_encode(v.bytes), v.standard);
    EXPECT_EQ(base64url_encode(v.bytes, true), url);
    EXPECT_EQ(base64url_encode(v.bytes, false), without_padding(url));

    EXPECT_EQ(base64_decode(v.standard), v.bytes);
    EXPECT_EQ(base64url_decode(url), v.bytes);
    EXPECT_EQ(base64url_decode(without_padding(url)), v.bytes);
  }
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  std::string bytes;
  for (int len = 0; len <= 300; ++len) {
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << len;
    EXPECT_EQ(base64url_decode(base64url_encode(bytes, true)), bytes) << len;
    EXPECT_EQ(base64url_decode(base64url_encode(bytes, false)), bytes) << len;
    // Grows after the checks, so the empty string is tested first. 131 is odd and shares no factor
    // with 256, so the bytes run 7, 138, 13 and so on, and 256 steps in a row give each byte value
    // once.
    bytes += static_cast<char>(len * 131 + 7);
  }
}

TEST(Base64, StandardDecodeIsStrict) {
  const std::string rejected[] = {
      "Zg",        // padding is required
      "Zm8",       //
      "Zg=",       // too little padding
      "Zg===",     // too much
      "Zm9v=",     //
      "=",         //
      "====",      //
      "Z",         // one character cannot hold a byte
      "A",         //
      "Zm9vY===",  //
      "Zg==Zg==",  // padding only at the end
      "Zm9vYg=a",  //
      "Zh==",      // unused bits must be zero
      "Zm9=",      //
      "-_8=",      // URL-safe characters
      "Zm9v\n",    // no whitespace anywhere
      " Zm9v",     //
      "Zm9 v",     //
      std::string("Zm9v\0", 5),
      "Zm9v\xc3\xa9",
  };
  for (const auto& text : rejected) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
  }
}

// Padding may be left out, but what is there must complete the group of four. "Zh" fails for its
// leftover bits: h is 33, binary 100001, and its low four bits belong to no byte.
TEST(Base64, UrlDecodeTakesOptionalButCorrectPadding) {
  const std::string rejected[] = {
      "Zg=",  "Zg===", "Zm9v=", "Zm9v==", "Z",    "A",     "AAAAA", "Z=",   "Z==",
      "Zm9vY", "=",    "Zg==Zg", "Zh",    "Zh==", "Zm9",   "+/8",   "+/8=", "Zm9v ",
      "%%%%",  "Zm.9", std::string("Zm9v\0", 5),
  };
  for (const auto& text : rejected) {
    EXPECT_EQ(base64url_decode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace velmora::security
