#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Random identifiers and keys; all randomness comes from random_bytes().
namespace velmora::security {

// Version-4 UUID, lower-case 8-4-4-4-12.
std::string generate_uuid();

// 16 random bytes, unpadded base64url (22 characters).
std::string generate_subscribe_token();

// 32 random bytes, unpadded base64url (43 characters): subscribers'
// subscription tokens.
std::string generate_token();

// A fresh X25519 key pair for REALITY, each half as 32 bytes of unpadded
// base64url (43 characters): (private, public).
std::pair<std::string, std::string> generate_reality_keys();

// The public half for a stored private key; nullopt unless private_b64 is
// base64url for exactly 32 bytes.
std::optional<std::string> reality_public_key_from_private(std::string_view private_b64);

// 8 random bytes as 16 lower-case hex digits.
std::string generate_short_id();

// 32 random bytes, unpadded base64url (43 characters): SECRET_KEY and the
// encryption key file.
std::string generate_key_text();

}  // namespace velmora::security
