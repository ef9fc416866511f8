/*
 * Turns bytes into %XX escapes and back, one byte at a time with no regard to character encoding,
 * so a multi-byte character becomes several escapes.
 */
#include "core/percent_encoding.hpp"

namespace velmora {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_encode(std::string_view text, std::string_view also_keep, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // A negative char would make c >> 4 a negative index into kHex. Byte 0xE9 gives digits 14 and
    // 9, hence "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) || also_keep.find(ch) != std::string_view::npos) {
      out += ch;
    } else if (space_as_plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escape needs two hex digits after the "%". In "%4" at the end, or "%zz", the "%" is
    // copied as it stands and decoding goes on with the next character.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    // "%2B" was handled above, so its "+" is not turned into a space.
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

}  // namespace velmora
