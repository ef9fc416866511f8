#pragma once
// Recovery codes: single-use stand-ins for a one-time code, for an operator
// without the authenticator at hand. Each is 80 random bits written as 16
// characters of lower-case base32 in groups of four ("abcd-efgh-ijkl-mnop"):
// enough that a plain SHA-256 of it is safe to store.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::security {

inline constexpr std::size_t kRecoveryCodeCount = 10;

// kRecoveryCodeCount new codes, shown once in this form.
std::vector<std::string> new_recovery_codes();

// An entered code in the form its digest is taken of (16 characters, lower
// case, no separators): letters in either case; hyphens and spaces anywhere
// are dropped. Anything else: nullopt.
std::optional<std::string> parse_recovery_code(std::string_view text);

// What is stored of a parsed code: its SHA-256 in hex.
std::string recovery_code_digest(std::string_view parsed);

}  // namespace velmora::security
