/*
 * Turns secrets into Fernet tokens and back, with seal and unseal as typed wrappers over the
 * string functions. decrypt_string gives empty text for every failure, so unseal looks at the
 * shape of the stored text to tell a failed token from a plain value.
 */
#include "security/secrets.hpp"

#include <utility>

#include "security/fernet.hpp"
#include "core/utf8.hpp"

namespace velmora::security {

std::string encrypt_string(std::string_view key_text, std::string_view plain) {
  if (plain.empty()) return {};
  return Fernet::from_key_text(key_text).encrypt(plain);
}

std::string decrypt_string(std::string_view key_text, std::string_view token) {
  if (token.empty()) return {};
  auto plain = Fernet::from_key_text(key_text).decrypt(token);
  if (!plain || !utf8::is_valid(*plain)) return {};
  return std::move(*plain);
}

SealedSecret seal(std::string_view key_text, const ClearSecret& plain) {
  return SealedSecret(encrypt_string(key_text, plain.reveal()));
}

ClearSecret unseal(std::string_view key_text, const SealedSecret& sealed) {
  std::string plain = decrypt_string(key_text, sealed.token());
  // Every token begins with the version byte and a time far below 2^40.
  const bool token = Fernet::is_token_shaped(sealed.token()) || sealed.token().starts_with("gAAAAA");
  // A token that failed to decrypt leaves here as an empty secret; only text that does not look
  // like a token reaches the line below.
  if (!plain.empty() || token) return ClearSecret(std::move(plain));
  return ClearSecret(sealed.token());
}

}  // namespace velmora::security
