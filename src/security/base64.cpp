/*
 * Converts between byte strings and base64 text in the standard and the URL-safe alphabet. The
 * public functions just pick an alphabet or table and a padding rule; encode and decode do the
 * work for both variants. Each decode table is the inverse of its alphabet, built at compile time,
 * so one lookup both translates and validates a character. Empty text decodes to an empty string,
 * not to nullopt.
 */
#include "security/base64.hpp"

#include <array>
#include <cstdint>

namespace velmora::security {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::int8_t kInvalid = -1;

using DecodeTable = std::array<std::int8_t, 256>;

// Indexed through unsigned char because plain char may be signed and a byte above 0x7F would give
// a negative index. Whatever is outside the alphabet, '=' included, stays kInvalid.
constexpr DecodeTable make_decode_table(std::string_view alphabet) {
  DecodeTable table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStandardTable = make_decode_table(kStandardAlphabet);
constexpr DecodeTable kUrlTable = make_decode_table(kUrlAlphabet);

enum class Padding { kRequired, kOptional };

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Three bytes form 24 bits, read as four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5, 46
  // and so "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;

  // One leftover byte gives two characters and two give three, with the missing low bits zero: "M"
  // becomes "TQ", plus "==" when padded.
  std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
  if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  out += alphabet[n >> 18 & 63];
  out += alphabet[n >> 12 & 63];
  if (rest == 2) out += alphabet[n >> 6 & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

std::optional<std::string> decode(std::string_view text, const DecodeTable& table, Padding padding) {
  std::size_t pad_count = 0;
  // Strips at most two '='; a third stays in the body, where the table refuses it.
  while (pad_count < 2 && pad_count < text.size() && text[text.size() - 1 - pad_count] == '=') {
    ++pad_count;
  }
  const std::string_view body = text.substr(0, text.size() - pad_count);

  // A final group of one character cannot carry a whole byte.
  const std::size_t tail = body.size() % 4;
  if (tail == 1) return std::nullopt;
  // Under kOptional padding may be absent, but once present it must complete the group of four:
  // "TQ" and "TQ==" pass, "TQ=" does not.
  if (pad_count > 0 || padding == Padding::kRequired) {
    const std::size_t expected_pad = tail == 0 ? 0 : 4 - tail;
    if (pad_count != expected_pad) return std::nullopt;
  }

  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  // The low `bits` bits of acc are those not yet written out. "TQ" supplies 12 bits: 8 become 'M'
  // and four zero bits remain. "TR" would leave 0001 and is refused below.
  for (const char c : body) {
    const std::int8_t v = table[static_cast<unsigned char>(c)];
    if (v == kInvalid) return std::nullopt;
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // Leftover bits must be zero so that every byte string has exactly one encoding.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandardAlphabet, true); }

std::string base64url_encode(std::string_view bytes, bool pad) { return encode(bytes, kUrlAlphabet, pad); }

std::optional<std::string> base64_decode(std::string_view text) {
  return decode(text, kStandardTable, Padding::kRequired);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  return decode(text, kUrlTable, Padding::kOptional);
}

}  // namespace velmora::security
