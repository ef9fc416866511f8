/*
 * Converts between bytes and base32 text by moving bits through a small buffer, 8 in and 5 out for
 * encoding, the reverse for decoding. The encoder writes upper case without padding. The decoder
 * also takes lower case, spaces and full padding, and gives nullopt for malformed text.
 */
#include "security/base32.hpp"

#include <cstdint>

namespace velmora::security {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// Characters a group of 8 may end with: each count of data characters in the
// last group that a whole number of bytes gives.
bool possible_tail(std::size_t data_chars) {
  // At most 4 bits may be left over: 2 characters carry 10 bits, one byte and 2 spare, but 3 carry
  // 15, leaving 7.
  switch (data_chars % 8) {
    case 0: case 2: case 4: case 5: case 7: return true;
    default: return false;
  }
}

}  // namespace

std::string base32_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
    buffer &= (1u << bits) - 1;
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::optional<std::string> base32_decode(std::string_view text) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t data_chars = 0;
  std::size_t padding = 0;
  for (char c : text) {
    if (c == ' ') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding > 0) return std::nullopt;  // data after padding
    const int v = value_of(c);
    if (v < 0) return std::nullopt;
    ++data_chars;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
    // Drops the bits already written; the zero test after the loop needs only the unused ones.
    buffer &= (1u << bits) - 1;
  }
  if (!possible_tail(data_chars)) return std::nullopt;
  // "MY" decodes to "f"; "MZ" gives the same byte but leaves 01, so it is refused.
  if (buffer != 0) return std::nullopt;  // unused bits must be zero
  if (padding > 0 && (data_chars + padding) % 8 != 0) return std::nullopt;
  // Refuses a whole group of padding, such as "========", which passes the test above.
  if (padding >= 8) return std::nullopt;
  return out;
}

}  // namespace velmora::security
