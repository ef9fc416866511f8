/*
 * Encrypts and decrypts self-contained tokens under a 32-byte key split into a signing and an
 * encryption half. encrypt supplies the time and a random IV to encrypt_at, which enciphers,
 * prepends the header, appends the MAC and encodes the result. decrypt undoes this in reverse:
 * decode, check the layout, check the MAC, and only then run the cipher. Both directions go
 * through run_cipher, and the sizes and offsets they use must stay in step.
 */
#include "security/fernet.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <stdexcept>

#include "security/base64.hpp"
#include "security/digest.hpp"
#include "security/random.hpp"

namespace velmora::security {
namespace {

constexpr unsigned char kVersion = 0x80;
constexpr std::size_t kBlockSize = 16;
// Version byte, 8 bytes of time and the IV: 25 bytes. With the 32-byte MAC and at least one cipher
// block, the shortest valid token is 73 bytes before base64.
constexpr std::size_t kHeaderSize = 1 + 8 + Fernet::kIvSize;
constexpr std::size_t kMacSize = kSha256Size;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::string_view as_view(const std::array<unsigned char, 16>& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

const unsigned char* as_bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Returns nullopt when the cipher rejects the input (on decryption: bad padding).
std::optional<std::string> run_cipher(bool encrypting, const std::array<unsigned char, 16>& key,
                                      std::string_view iv, std::string_view input) {
  // OpenSSL takes lengths as int. The margin of one block keeps the padded output within that
  // range too.
  if (input.size() > INT_MAX - kBlockSize) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("cannot allocate cipher context");
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), as_bytes(iv), encrypting ? 1 : 0) !=
      1) {
    throw std::runtime_error("cannot initialise AES-128-CBC");
  }
  // PKCS#7 adds 1 to 16 bytes, so 20 bytes of plaintext become 32 and 16 also become 32. One spare
  // block is enough in either direction.
  std::string out(input.size() + kBlockSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int final_len = 0;
  if (EVP_CipherUpdate(ctx.get(), dst, &len, as_bytes(input), static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), dst + len, &final_len) != 1) {
    // On decryption the buffer may already hold plaintext from the update step, so it is wiped
    // before being dropped.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  // Cuts the spare room to what was written. Decrypting those 32 bytes gives 16 from the update,
  // which holds back the last block, and 4 from the final step: 20 in all.
  out.resize(static_cast<std::size_t>(len) + static_cast<std::size_t>(final_len));
  return out;
}

}  // namespace

Fernet::Fernet(std::string_view raw_key32) {
  // Must precede the copies, which read 32 bytes unconditionally.
  if (raw_key32.size() != kKeySize) throw std::invalid_argument("Fernet key must be 32 bytes");
  std::copy_n(as_bytes(raw_key32), 16, signing_key_.begin());
  std::copy_n(as_bytes(raw_key32) + 16, 16, encryption_key_.begin());
}

// Copies are allowed, and each one wipes its own keys.
Fernet::~Fernet() {
  OPENSSL_cleanse(signing_key_.data(), signing_key_.size());
  OPENSSL_cleanse(encryption_key_.data(), encryption_key_.size());
}

// Hashing gives exactly the 32 bytes the constructor demands, whatever the length of the text. The
// constructor copies them, so raw can be wiped at once.
Fernet Fernet::from_key_text(std::string_view key_text) {
  std::string raw = sha256(key_text);
  Fernet fernet(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  return fernet;
}

std::string Fernet::encrypt(std::string_view plain) const {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return encrypt_at(plain, now.time_since_epoch().count(), random_bytes(kIvSize));
}

std::string Fernet::encrypt_at(std::string_view plain, std::int64_t unix_time, std::string_view iv16) const {
  if (iv16.size() != kIvSize) throw std::invalid_argument("Fernet IV must be 16 bytes");
  auto ciphertext = run_cipher(true, encryption_key_, iv16, plain);
  if (!ciphertext) throw std::runtime_error("AES-128-CBC encryption failed");

  std::string token;
  token.reserve(kHeaderSize + ciphertext->size() + kMacSize);
  token += static_cast<char>(kVersion);
  // Converted to unsigned so that the shifts below are plain bit extraction; the highest byte goes
  // first, so time 1 is written as seven zero bytes and 0x01.
  const auto time = static_cast<std::uint64_t>(unix_time);
  for (int shift = 56; shift >= 0; shift -= 8) token += static_cast<char>(time >> shift & 0xFF);
  token += iv16;
  token += *ciphertext;
  // The MAC is computed before it is appended, so it covers the version, time, IV and ciphertext
  // but not itself.
  token += hmac_sha256(as_view(signing_key_), token);
  return base64url_encode(token, true);
}

// Needs no key and checks no MAC, so text accepted here can still fail to decrypt.
bool Fernet::is_token_shaped(std::string_view text) {
  const auto data = base64url_decode(text);
  if (!data || data->size() < kHeaderSize + kMacSize + kBlockSize) return false;
  if (static_cast<unsigned char>((*data)[0]) != kVersion) return false;
  return (data->size() - kHeaderSize - kMacSize) % kBlockSize == 0;
}

std::optional<std::string> Fernet::decrypt(std::string_view token) const {
  const auto data = base64url_decode(token);
  // Also keeps the unsigned subtraction below from wrapping round on short input.
  if (!data || data->size() < kHeaderSize + kMacSize) return std::nullopt;
  const std::string_view bytes = *data;
  if (static_cast<unsigned char>(bytes[0]) != kVersion) return std::nullopt;

  const std::size_t ciphertext_size = bytes.size() - kHeaderSize - kMacSize;
  if (ciphertext_size == 0 || ciphertext_size % kBlockSize != 0) return std::nullopt;

  // Authenticate before touching the ciphertext, so padding errors reveal nothing.
  const std::string_view signed_part = bytes.substr(0, bytes.size() - kMacSize);
  if (!equal_constant_time(hmac_sha256(as_view(signing_key_), signed_part), bytes.substr(signed_part.size()))) {
    return std::nullopt;
  }
  // The IV starts at offset 9, after the version byte and the 8 time bytes; the ciphertext follows
  // it at 25.
  return run_cipher(false, encryption_key_, bytes.substr(9, kIvSize), bytes.substr(kHeaderSize, ciphertext_size));
}

}  // namespace velmora::security
