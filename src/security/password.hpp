#pragma once

#include <string>
#include <string_view>

// Operator passwords, stored as bcrypt hashes (libxcrypt).
namespace velmora::security {

inline constexpr int kBcryptCost = 12;

// A fresh "$2b$" hash. Throws std::invalid_argument for a cost outside 4..31
// or a password with a NUL byte (crypt cannot see past it), and
// std::runtime_error if hashing fails.
std::string hash_password(std::string_view password, int cost = kBcryptCost);

// True only when hash is a bcrypt hash ($2a$, $2b$ or $2y$) of password.
bool verify_password(std::string_view password, std::string_view hash);

// "$2a$"/"$2b$"/"$2y$", two digits, "$", 53 characters of ./A-Za-z0-9.
bool is_bcrypt_hash(std::string_view s);

}  // namespace velmora::security
