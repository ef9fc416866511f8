// Interoperability with Python's cryptography.fernet, which made the tokens
// that existing installations have stored.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/secrets.hpp"
#include "test_support.hpp"

namespace velmora::security {
namespace {

using testing::load_json;
using testing::run_python_peer;

TEST(FernetPython, CommittedPythonTokensDecrypt) {
  const auto cases = load_json("fernet/python_tokens.json");
  // An empty file would let the loop below pass without checking one token.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    EXPECT_EQ(decrypt_string(c.at("key_text").get<std::string>(), c.at("token").get<std::string>()),
              c.at("plain").get<std::string>())
        << c.at("plain").get<std::string>().substr(0, 40);
  }
}

// The lengths cover less than a block, exactly one 16-byte block, which gains a whole block of
// padding, multi-byte UTF-8 and several blocks.
const std::vector<std::string> kPlains = {"x", "exactly 16 bytes", "中文密码，含标点。", std::string(100, 'Q')};
// Not pure ASCII, so both sides must turn the text into the same bytes before they derive the key.
constexpr std::string_view kKeyText = "live-interop key ключ";

TEST(FernetPython, PythonDecryptsOurTokens) {
  std::vector<std::string> tokens;
  for (const auto& plain : kPlains) tokens.push_back(encrypt_string(kKeyText, plain));
  // The tokens go over in one request, and the answer must keep their order to equal kPlains.
  const auto answer = run_python_peer({{"op", "fernet_decrypt"}, {"key_text", kKeyText}, {"tokens", tokens}});
  EXPECT_EQ(answer.at("plains").get<std::vector<std::string>>(), kPlains);
}

TEST(FernetPython, WeDecryptFreshPythonTokens) {
  const auto answer = run_python_peer({{"op", "fernet_encrypt"}, {"key_text", kKeyText}, {"plains", kPlains}});
  const auto tokens = answer.at("tokens").get<std::vector<std::string>>();
  // Ends the test on a wrong count, because the loop indexes kPlains by the number of tokens and
  // could run past its end.
  ASSERT_EQ(tokens.size(), kPlains.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(decrypt_string(kKeyText, tokens[i]), kPlains[i]);
  }
}

}  // namespace
}  // namespace velmora::security
