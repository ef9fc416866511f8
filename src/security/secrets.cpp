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

}  // namespace velmora::security
