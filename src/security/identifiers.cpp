/*
 * Generates random identifiers, tokens and X25519 key pairs, and derives a public key from a
 * private one. The plain identifiers are random_bytes output written as hex or unpadded base64url,
 * while key pairs are generated by OpenSSL. Both key functions export their keys through
 * raw_key_text, so a derived public key has the same text form as a freshly generated one.
 */
#include "security/identifiers.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "security/base64.hpp"
#include "security/digest.hpp"
#include "security/random.hpp"

namespace velmora::security {
namespace {

constexpr std::size_t kX25519KeySize = 32;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

using RawKeyGetter = int (*)(const EVP_PKEY*, unsigned char*, std::size_t*);

// One half of an X25519 key as unpadded base64url.
std::string raw_key_text(const EVP_PKEY* key, RawKeyGetter get) {
  std::string raw(kX25519KeySize, '\0');
  std::size_t len = raw.size();
  // len goes in as the buffer's capacity and comes back as the bytes written. The buffer may hold
  // a private key, so it is wiped on both paths.
  if (get(key, reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 || len != kX25519KeySize) {
    OPENSSL_cleanse(raw.data(), raw.size());
    throw std::runtime_error("cannot read X25519 key");
  }
  std::string text = base64url_encode(raw, false);
  OPENSSL_cleanse(raw.data(), raw.size());
  return text;
}

}  // namespace

std::string generate_uuid() {
  std::string b = random_bytes(16);
  // Fixes 6 of the 128 bits and leaves 122 random. 0xAB becomes 0x4B here, and 0xFF becomes 0xBF
  // below. Byte 6 starts at hex digit 12 and byte 8 at digit 16, so these mark the start of the
  // third and fourth groups.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = to_hex(b);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

std::string generate_subscribe_token() { return base64url_encode(random_bytes(16), false); }

std::string generate_token() { return base64url_encode(random_bytes(32), false); }

std::pair<std::string, std::string> generate_reality_keys() {
  const Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!key) throw std::runtime_error("cannot generate an X25519 key");
  // Both halves must be read from the same key object, private first.
  return {raw_key_text(key.get(), EVP_PKEY_get_raw_private_key), raw_key_text(key.get(), EVP_PKEY_get_raw_public_key)};
}

std::optional<std::string> reality_public_key_from_private(std::string_view private_b64) {
  auto raw = base64url_decode(private_b64);
  // The length must be checked here because base64url_decode accepts text for any number of bytes.
  if (!raw || raw->size() != kX25519KeySize) return std::nullopt;
  const Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(raw->data()), raw->size()));
  // OpenSSL keeps its own copy of the key, so the decoded bytes are wiped before the null check,
  // covering success and failure alike.
  OPENSSL_cleanse(raw->data(), raw->size());
  if (!key) return std::nullopt;
  return raw_key_text(key.get(), EVP_PKEY_get_raw_public_key);
}

std::string generate_short_id() { return to_hex(random_bytes(8)); }

// Shares generate_token's format, so a change there also changes newly made keys.
std::string generate_key_text() { return generate_token(); }

}  // namespace velmora::security
