#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// Small wrappers over OpenSSL shared by Fernet, JWT and password checks.
namespace velmora::security {

inline constexpr std::size_t kSha256Size = 32;

std::string sha256(std::string_view data);
// The SHA-256 of a file's contents, read in blocks; throws std::runtime_error
// when it cannot be read.
std::string sha256_of_file(const std::filesystem::path& file);

// Lower-case hex digits of `bytes`.
std::string to_hex(std::string_view bytes);
std::string hmac_sha256(std::string_view key, std::string_view data);
// For one-time codes (RFC 4226), which are defined on SHA-1.
std::string hmac_sha1(std::string_view key, std::string_view data);

// Equal length and equal bytes, without an early exit on the first difference.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace velmora::security
