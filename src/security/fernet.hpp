#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::security {

// Fernet tokens: 0x80, big-endian creation time, IV, AES-128-CBC/PKCS#7
// ciphertext and an HMAC-SHA256 over all of that, as padded URL-safe base64.
class Fernet {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kIvSize = 16;

  // First half signs, second half encrypts. Throws std::invalid_argument
  // unless raw_key32 is exactly 32 bytes.
  explicit Fernet(std::string_view raw_key32);
  ~Fernet();
  Fernet(const Fernet&) = default;
  Fernet& operator=(const Fernet&) = default;

  // The raw key is the SHA-256 of the key text's bytes.
  static Fernet from_key_text(std::string_view key_text);

  // Fresh random IV, current time.
  std::string encrypt(std::string_view plain) const;
  // Deterministic form for known-answer checks; iv16 must be 16 bytes.
  std::string encrypt_at(std::string_view plain, std::int64_t unix_time, std::string_view iv16) const;

  // nullopt on any failure. The creation time is not checked: stored secrets
  // never expire.
  std::optional<std::string> decrypt(std::string_view token) const;

  // Whether `text` has the shape of a token (whatever key made it): URL-safe
  // base64 of the version byte, a header, whole cipher blocks and a MAC.
  static bool is_token_shaped(std::string_view text);

 private:
  std::array<unsigned char, 16> signing_key_{};
  std::array<unsigned char, 16> encryption_key_{};
};

}  // namespace velmora::security
