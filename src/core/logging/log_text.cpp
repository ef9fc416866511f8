#include "core/logging/log_text.hpp"

#include <algorithm>
#include <cstdint>

#include <locale.h>
#include <wctype.h>

#include "security/utf8.hpp"

namespace velmora::logging {
namespace {

// Length of the well-formed sequence starting at `p`, or 0 when there is none.
std::size_t sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = *p;
  if (lead < 0x80) return 1;
  std::size_t continuation = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) <= continuation) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i <= continuation; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return continuation + 1;
}

char32_t decode(const unsigned char* p, std::size_t n) {
  switch (n) {
    case 1: return p[0];
    case 2: return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3: return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    default: return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  }
}

void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// The locale whose case tables cover all of Unicode; null when the system lacks it.
locale_t unicode_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::string drop_undecodable(std::string_view bytes) {
  if (security::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  while (p < end) {
    std::size_t n = sequence_length(p, end);
    if (n == 0) {
      ++p;  // a continuation byte never starts a sequence, so dropping one byte at a time is enough
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), n);
    p += n;
  }
  return out;
}

std::string_view strip_space(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  while (begin < end) {
    std::size_t n = sequence_length(begin, end);
    if (n == 0 || !is_space(decode(begin, n))) break;
    begin += n;
  }
  while (end > begin) {
    // Step back to the start of the last character.
    const unsigned char* start = end - 1;
    while (start > begin && (*start & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t n = sequence_length(start, end);
    if (n != static_cast<std::size_t>(end - start) || !is_space(decode(start, n))) break;
    end = start;
  }
  return std::string_view(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  const locale_t loc = unicode_locale();
  while (p < end) {
    if (*p < 0x80) {
      out += static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p + ('a' - 'A') : *p);
      ++p;
      continue;
    }
    std::size_t n = sequence_length(p, end);
    if (n == 0) {
      out += static_cast<char>(*p++);
      continue;
    }
    char32_t c = decode(p, n);
    if (loc) c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    encode(c, out);
    p += n;
  }
  return out;
}

bool contains_ignoring_case(std::string_view text, std::string_view lowered) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return to_lower(text).find(lowered) != std::string::npos;
  // ASCII text: compare in place, without building a lowered copy.
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  auto it = std::search(text.begin(), text.end(), lowered.begin(), lowered.end(),
                        [&](char a, char b) { return fold(a) == b; });
  return it != text.end() || lowered.empty();
}

}  // namespace velmora::logging
