/*
 * Makes recovery codes for display and brings typed ones back to the form that is hashed. The
 * digest is taken of the text without hyphens, so a code has to pass through parse_recovery_code
 * before recovery_code_digest, or the two digests will differ.
 */
#include "security/recovery_codes.hpp"

#include "security/base32.hpp"
#include "security/digest.hpp"
#include "security/random.hpp"

namespace velmora::security {

namespace {

constexpr std::size_t kCodeBytes = 10;  // 16 base32 characters
constexpr std::size_t kCodeChars = 16;
constexpr std::size_t kGroup = 4;
// Longer input is not a code: never scanned whole.
constexpr std::size_t kLongestInput = 64;

}  // namespace

std::vector<std::string> new_recovery_codes() {
  std::vector<std::string> codes;
  codes.reserve(kRecoveryCodeCount);
  for (std::size_t i = 0; i < kRecoveryCodeCount; ++i) {
    // 80 bits split evenly into 16 groups of five, so the base32 text needs no padding, which the
    // parser would refuse.
    const std::string plain = base32_encode(random_bytes(kCodeBytes));
    std::string shown;
    for (std::size_t at = 0; at < plain.size(); at += kGroup) {
      if (at > 0) shown += '-';
      for (char c : plain.substr(at, kGroup)) shown += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    codes.push_back(std::move(shown));
  }
  return codes;
}

std::optional<std::string> parse_recovery_code(std::string_view text) {
  if (text.size() > kLongestInput) return std::nullopt;
  std::string out;
  for (char c : text) {
    if (c == '-' || c == ' ') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return std::nullopt;
    out += c;
  }
  // Counted after separators are dropped, so 19 typed characters with three hyphens still give 16.
  if (out.size() != kCodeChars) return std::nullopt;
  return out;
}

std::string recovery_code_digest(std::string_view parsed) { return to_hex(sha256(parsed)); }

}  // namespace velmora::security
