#pragma once

#include <string>
#include <string_view>

#include "security/secret.hpp"

// Secrets stored in the database (remote passwords, keys), encrypted with a
// Fernet key derived from the ENCRYPTION_KEY text.
namespace velmora::security {

// Empty stays empty, so an unset secret is stored as an empty column.
std::string encrypt_string(std::string_view key_text, std::string_view plain);

// Empty text on any failure (wrong key, damaged token, non-UTF-8 plaintext):
// callers treat an undecryptable secret as unset.
std::string decrypt_string(std::string_view key_text, std::string_view token);

// The typed forms of the two above, for rows and remote targets.
SealedSecret seal(std::string_view key_text, const ClearSecret& plain);

// The one rule for reading a stored secret (passwords of relay servers and
// SK5s, Reality keys, node documents):
//   - it decrypts with the key: the plain text;
//   - it is a token that does not decrypt (made with another key, damaged):
//     unset (empty), never the token itself, which is no password;
//   - anything else is a value an older version stored in the clear, and
//     is used as it is stored.
ClearSecret unseal(std::string_view key_text, const SealedSecret& sealed);

}  // namespace velmora::security
