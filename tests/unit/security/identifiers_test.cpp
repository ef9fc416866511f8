/*
 * Checks random identifiers by shape, since they have no fixed expected value: exact length,
 * permitted alphabet and no repeats over many draws. Some are also decoded to show how many bytes
 * they carry. The derivation of X25519 public keys is compared with known answers, and generated
 * pairs are then checked through that same derivation. Keys are passed as unpadded URL-safe
 * base64, so hex test data is converted first.
 */
#include "security/identifiers.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "security/base64.hpp"
#include "test_support.hpp"

namespace velmora::security {
namespace {

using testing::from_hex;

constexpr int kDraws = 300;

// An empty string passes as well, so the callers assert the length before they ask.
bool all_of_alphabet(const std::string& s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string::npos;
}

constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each generator: expected length, alphabet and unique over many draws.
TEST(Identifiers, ShapesAndUniqueness) {
  const struct {
    const char* name;
    std::string (*generate)();
    std::size_t length;
    std::string_view alphabet;
  } generators[] = {
      {"subscribe token", generate_subscribe_token, 22, kBase64Url},
      {"short id", generate_short_id, 16, kHex},
      {"key text", generate_key_text, 43, kBase64Url},
  };
  for (const auto& g : generators) {
    std::set<std::string> seen;
    for (int i = 0; i < kDraws; ++i) {
      const std::string value = g.generate();
      ASSERT_EQ(value.size(), g.length) << g.name << ": " << value;
      ASSERT_TRUE(all_of_alphabet(value, g.alphabet)) << g.name << ": " << value;
      seen.insert(value);
    }
    // The set drops duplicates, so its size equals the number of draws only if no value came
    // twice.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kDraws)) << g.name;
  }
}

// 22 characters have room for 132 bits, so the text length alone does not show the byte count;
// decoding does: 16 bytes here, and 32 for the 43 characters of a key text.
TEST(Identifiers, EncodedLengthsCarryTheFullRandomness) {
  EXPECT_EQ(base64url_decode(generate_subscribe_token())->size(), 16u);
  EXPECT_EQ(base64url_decode(generate_key_text())->size(), 32u);
}

TEST(Identifiers, UuidVersion4) {
  std::set<std::string> seen;
  std::set<char> variant_digits;
  for (int i = 0; i < kDraws; ++i) {
    const std::string uuid = generate_uuid();
    ASSERT_EQ(uuid.size(), 36u) << uuid;
    for (const std::size_t dash : {8u, 13u, 18u, 23u}) ASSERT_EQ(uuid[dash], '-') << uuid;
    std::string digits = uuid;
    std::erase(digits, '-');
    ASSERT_EQ(digits.size(), 32u) << uuid;
    ASSERT_TRUE(all_of_alphabet(digits, kHex)) << uuid;
    // Counting the dashes, index 14 opens the third group and holds the version. Index 19 opens
    // the fourth, whose top two bits are fixed at 10, which leaves 8, 9, a or b.
    EXPECT_EQ(uuid[14], '4') << uuid;
    EXPECT_NE(std::string_view("89ab").find(uuid[19]), std::string_view::npos) << uuid;
    // If the four digits are equally likely, the chance that 300 draws miss one is about 4 *
    // 0.75^300, small enough never to fail by luck.
    variant_digits.insert(uuid[19]);
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kDraws));
  EXPECT_EQ(variant_digits.size(), 4u) << "the two free variant bits are random";
}

std::string key_text_from_hex(std::string_view hex) { return base64url_encode(from_hex(hex), false); }

TEST(Identifiers, X25519KnownAnswers) {
  // RFC 7748 section 6.1.
  const struct {
    std::string_view private_hex;
    std::string_view public_hex;
  } vectors[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(reality_public_key_from_private(key_text_from_hex(v.private_hex)), key_text_from_hex(v.public_hex));
  }
}

TEST(Identifiers, RealityKeyPairsMatchAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto [private_key, public_key] = generate_reality_keys();
    ASSERT_EQ(private_key.size(), 43u);
    ASSERT_EQ(public_key.size(), 43u);
    ASSERT_TRUE(all_of_alphabet(private_key, kBase64Url));
    ASSERT_TRUE(all_of_alphabet(public_key, kBase64Url));
    EXPECT_EQ(reality_public_key_from_private(private_key), public_key);
    seen.insert(private_key);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Identifiers, RejectsPrivateKeysThatAreNot32Bytes) {
  // A key of 43 characters holds 32 bytes. One character less holds only 31 and one more makes 33,
  // while '!' and '+' are outside the URL-safe alphabet.
  const std::string good = generate_reality_keys().first;
  const std::string cases[] = {
      "",
      good.substr(0, 42),
      base64url_encode(std::string(31, 'k'), false),
      base64url_encode(std::string(33, 'k'), false),
      good.substr(0, 42) + "!",
      "+" + good.substr(1),
      good + "A",
  };
  for (const auto& key : cases) {
    EXPECT_EQ(reality_public_key_from_private(key), std::nullopt) << key;
  }
}

}  // namespace
}  // namespace velmora::security
