// Fernet tokens as stored secrets are read back: any text must be refused
// without an exception unless it is a token of this key, and a token of this
// key is the one encrypting its plaintext at its time with its IV gives.
// Tokens made from the input decrypt to it, and lose it when one character
// is changed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "security/base64.hpp"
#include "security/fernet.hpp"
#include "support/check.hpp"

using velmora::fuzz::shown;
using velmora::security::Fernet;

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const Fernet& key() {
  static const Fernet fernet = Fernet::from_key_text("fuzz-fernet-key");
  return fernet;
}

const Fernet& other_key() {
  static const Fernet fernet = Fernet::from_key_text("fuzz-fernet-key-2");
  return fernet;
}

std::string_view unpadded(std::string_view token) {
  while (!token.empty() && token.back() == '=') token.remove_suffix(1);
  return token;
}

void read_as_token(std::string_view token) {
  const auto plain = key().decrypt(token);
  if (!plain) return;
  const auto bytes = velmora::security::base64url_decode(token);
  FUZZ_CHECK(bytes && bytes->size() >= 25, shown(token));
  std::uint64_t time = 0;
  for (int i = 1; i <= 8; ++i) time = time << 8 | static_cast<unsigned char>((*bytes)[static_cast<std::size_t>(i)]);
  const std::string again = key().encrypt_at(*plain, static_cast<std::int64_t>(time), bytes->substr(9, 16));
  FUZZ_CHECK(unpadded(again) == unpadded(token), shown(token) + " is not the canonical " + shown(again));
  FUZZ_CHECK(!other_key().decrypt(token));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_as_token(std::string_view(reinterpret_cast<const char*>(data), size));

  FuzzedDataProvider in(data, size);
  const auto time = in.ConsumeIntegral<std::int64_t>();
  std::string iv = in.ConsumeBytesAsString(Fernet::kIvSize);
  iv.resize(Fernet::kIvSize, '\0');
  const auto where = in.ConsumeIntegral<std::size_t>();
  const auto shift = in.ConsumeIntegralInRange<std::size_t>(1, kAlphabet.size() - 1);
  const std::string plain = in.ConsumeRemainingBytesAsString();

  const std::string token = key().encrypt_at(plain, time, iv);
  const auto back = key().decrypt(token);
  FUZZ_CHECK(back && *back == plain, shown(token));
  FUZZ_CHECK(!other_key().decrypt(token));

  // One character replaced by another of the alphabet.
  std::string changed = token;
  const std::size_t at = where % unpadded(token).size();
  const std::size_t index = kAlphabet.find(changed[at]);
  FUZZ_CHECK(index != std::string_view::npos);
  changed[at] = kAlphabet[(index + shift) % kAlphabet.size()];
  FUZZ_CHECK(!key().decrypt(changed), shown(changed));
  // Cut short anywhere before the padding.
  FUZZ_CHECK(!key().decrypt(std::string_view(token).substr(0, at)));
  return 0;
}
