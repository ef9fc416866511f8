#pragma once
// Base32 (RFC 4648, section 6), the form in which authenticator apps take a
// shared secret.
#include <optional>
#include <string>
#include <string_view>

namespace velmora::security {

// Upper-case letters and 2-7, without '=' padding.
std::string base32_encode(std::string_view bytes);

// Letters in either case; spaces (as an app shows the secret in groups) are
// skipped; '=' padding is allowed at the end only, and only as much as the
// length needs. Anything else, an impossible length or non-zero unused bits
// give nullopt.
std::optional<std::string> base32_decode(std::string_view text);

}  // namespace velmora::security
