/*
 * Checks, decodes, encodes and cleans UTF-8. Everything that reads bytes rests on lead_of, which
 * tells from a first byte how many must follow, and on prefix_length, which tests them without
 * reading past the end. sequence_length reduces that to a length or 0 and drives validation,
 * dropping and stripping, while replace_invalid needs the partial length too. Call decode only
 * with a length that sequence_length returned.
 */
#include "core/utf8.hpp"

namespace velmora::utf8 {
namespace {

// U+FFFD, encoded in three bytes.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Lead {
  std::size_t continuation;  // bytes that must follow; 0 with `valid` false for a byte that never leads
  unsigned char lo, hi;      // range of the first continuation byte
  bool valid;
};

// The first continuation byte's range rules out overlongs, surrogates and
// values past U+10FFFF (the table of well-formed sequences in Unicode ch. 3).
Lead lead_of(unsigned char b) {
  if (b < 0x80) return {0, 0, 0, true};
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF, true};
  auto byte = [](int v) { return static_cast<unsigned char>(v); };
  // After 0xE0 the range starts at 0xA0, making U+0800 the smallest value; after 0xED it ends at
  // 0x9F, making U+D7FF the last before the surrogates.
  if (b >= 0xE0 && b <= 0xEF) return {2, byte(b == 0xE0 ? 0xA0 : 0x80), byte(b == 0xED ? 0x9F : 0xBF), true};
  // Likewise 0xF0 0x90 begins at U+10000, and 0xF4 0x8F ends at U+10FFFF.
  if (b >= 0xF0 && b <= 0xF4) return {3, byte(b == 0xF0 ? 0x90 : 0x80), byte(b == 0xF4 ? 0x8F : 0xBF), true};
  return {0, 0, 0, false};
}

// Bytes of the longest prefix at `p` that could start a well-formed sequence
// (at least 1), and whether it is a whole sequence.
std::size_t prefix_length(const unsigned char* p, const unsigned char* end, bool& whole) {
  // Reads *p at once, so p must be before end.
  const Lead lead = lead_of(*p);
  whole = false;
  if (!lead.valid) return 1;
  std::size_t good = 1;
  for (std::size_t k = 1; k <= lead.continuation; ++k) {
    // Input cut off in the middle: the bytes so far count as one ill-formed piece.
    if (p + k >= end) return good;
    const unsigned char c = p[k];
    const bool ok = k == 1 ? (c >= lead.lo && c <= lead.hi) : ((c & 0xC0) == 0x80);
    // The offending byte is not counted, as it may start a character itself: E2 82 41 gives 2, and
    // 41 is then read as "A".
    if (!ok) return good;
    ++good;
  }
  whole = true;
  return good;
}

}  // namespace

std::size_t sequence_length(const unsigned char* p, const unsigned char* end) {
  bool whole = false;
  const std::size_t n = prefix_length(p, end, whole);
  return whole ? n : 0;
}

// Joins the payload bits without checking them. E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC. A
// length of 0 would fall to the default case and read four bytes.
char32_t decode(const unsigned char* p, std::size_t n) {
  switch (n) {
    case 1: return p[0];
    case 2: return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3: return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    default: return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  }
}

// Appends to out, choosing the shortest form by value: U+20AC lies below 0x10000 and gives E2 82
// AC. Surrogates and values past U+10FFFF are not tested, so the caller must not pass them.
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

bool is_valid(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  while (p < end) {
    const std::size_t n = sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string replace_invalid(std::string_view bytes) {
  if (is_valid(bytes)) return std::string(bytes);
  std::string out;
  // The result can outgrow the input, since one bad byte becomes three; the extra 16 only spares
  // reallocations.
  out.reserve(bytes.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  while (p < end) {
    bool whole = false;
    const std::size_t n = prefix_length(p, end, whole);
    if (whole) out.append(reinterpret_cast<const char*>(p), n);
    else out += kReplacement;
    // n is at least 1 even for bad bytes, so the loop always advances.
    p += n;
  }
  return out;
}

std::string drop_invalid(std::string_view bytes) {
  if (is_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  while (p < end) {
    const std::size_t n = sequence_length(p, end);
    if (n == 0) {
      ++p;  // a continuation byte never starts a sequence: dropping one byte at a time is enough
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), n);
    p += n;
  }
  return out;
}

bool is_space(char32_t c) {
  // Settles every value up to the space here; other control characters, such as U+0000, are not
  // white space.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view strip_space(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  while (begin < end) {
    const std::size_t n = sequence_length(begin, end);
    // An ill-formed sequence also ends the stripping and is kept.
    if (n == 0 || !is_space(decode(begin, n))) break;
    begin += n;
  }
  while (end > begin) {
    // Step back to the start of the last character.
    const unsigned char* start = end - 1;
    while (start > begin && (*start & 0xC0) == 0x80 && end - start < 4) --start;
    const std::size_t n = sequence_length(start, end);
    // The sequence must reach exactly to end; otherwise the tail is not one whole character and
    // stays. For U+3000 (E3 80 80) the step back covers three bytes and n is 3.
    if (n != static_cast<std::size_t>(end - start) || !is_space(decode(start, n))) break;
    end = start;
  }
  // A view into the caller's bytes, valid only as long as they are; text of nothing but white
  // space gives an empty view.
  return std::string_view(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace velmora::utf8
