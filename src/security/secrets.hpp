#pragma once

#include <string>
#include <string_view>

// Secrets stored in the database (remote passwords, keys), encrypted with a
// Fernet key derived from the ENCRYPTION_KEY text.
namespace velmora::security {

// Empty stays empty, so an unset secret is stored as an empty column.
std::string encrypt_string(std::string_view key_text, std::string_view plain);

// Empty text on any failure (wrong key, damaged token, non-UTF-8 plaintext):
// callers treat an undecryptable secret as unset.
std::string decrypt_string(std::string_view key_text, std::string_view token);

}  // namespace velmora::security
