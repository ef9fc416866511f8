#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Small wrappers over OpenSSL shared by Fernet, JWT and password checks.
namespace velmora::security {

inline constexpr std::size_t kSha256Size = 32;

std::string sha256(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);

// Equal length and equal bytes, without an early exit on the first difference.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace velmora::security
