/*
 * Computes SHA-256 digests and HMACs through OpenSSL, renders bytes as hex and compares secrets.
 * Digests and MACs are returned as raw bytes in a std::string, so they may contain NULs and need
 * to_hex or base64 before being shown as text. An OpenSSL failure becomes an exception, so a
 * caller never receives a partial or zero-filled digest. Both public HMAC functions share one
 * helper and differ in the hash they pass.
 */
#include "security/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace velmora::security {

std::string sha256(std::string_view data) {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha256(),
                 nullptr) != 1 ||
      len != kSha256Size) {
    throw std::runtime_error("SHA-256 failed");
  }
  return out;
}

std::string sha256_of_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 failed");
  std::string block(1 << 16, '\0');
  // The last read usually comes up short, which sets eofbit and failbit and ends the loop. Its
  // bytes still count, so the update goes by gcount() and not by the stream state.
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (in.gcount() > 0 && EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(in.gcount())) != 1)
      throw std::runtime_error("SHA-256 failed");
  }
  // Reaching the end of the file also sets failbit; badbit alone tells a real read error, which
  // must not pass for the digest of a shortened file.
  if (in.bad()) throw std::runtime_error("cannot read " + file.string());
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != kSha256Size)
    throw std::runtime_error("SHA-256 failed");
  return out;
}

std::string to_hex(std::string_view bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Without the cast a byte above 0x7F could be negative and its shift would give a negative
    // index. 0xAF gives digits 10 and 15, "af".
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

namespace {

// OpenSSL takes the key length as int, so a longer key is refused before the narrowing cast. The
// buffer follows the hash: 32 bytes for SHA-256, 20 for SHA-1. `name` appears only in the error
// message.
std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data, const char* name) {
  if (key.size() > INT_MAX) throw std::length_error("HMAC key too long");
  std::string out(static_cast<std::size_t>(EVP_MD_get_size(md)), '\0');
  unsigned int len = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), reinterpret_cast<unsigned char*>(out.data()), &len) == nullptr ||
      len != out.size()) {
    throw std::runtime_error(std::string(name) + " failed");
  }
  return out;
}

}  // namespace

std::string hmac_sha256(std::string_view key, std::string_view data) {
  return hmac(EVP_sha256(), key, data, "HMAC-SHA256");
}

std::string hmac_sha1(std::string_view key, std::string_view data) { return hmac(EVP_sha1(), key, data, "HMAC-SHA1"); }

// The size test must come first: CRYPTO_memcmp reads a.size() bytes from both sides.
bool equal_constant_time(std::string_view a, std::string_view b) {
  // Lengths are public (fixed-size MACs and hashes), only the contents are secret.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velmora::security
