/*
 * Cleans, trims and lowers UTF-8 text and searches it without regard to case, with short paths for
 * ASCII.
 */
#include "core/logging/log_text.hpp"

#include <algorithm>
#include <cstdint>

#include <locale.h>
#include <wctype.h>

#include "core/utf8.hpp"

namespace velmora::logging {
namespace {

// The locale whose case tables cover all of Unicode; null when the system lacks it.
locale_t unicode_locale() {
  // Created once and kept for the life of the process; passing it explicitly makes the result
  // independent of the locale the program has set.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::string drop_undecodable(std::string_view bytes) { return utf8::drop_invalid(bytes); }

std::string_view strip_space(std::string_view text) { return utf8::strip_space(text); }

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
    std::size_t n = utf8::sequence_length(p, end);
    // A byte that starts no valid sequence is copied as it is, and stepping over it keeps the loop
    // moving.
    if (n == 0) {
      out += static_cast<char>(*p++);
      continue;
    }
    char32_t c = utf8::decode(p, n);
    // Without the locale only ASCII letters are lowered: "ÄB" becomes "Äb".
    if (loc) c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    utf8::encode(c, out);
    p += n;
  }
  return out;
}

bool contains_ignoring_case(std::string_view text, std::string_view lowered) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return to_lower(text).find(lowered) != std::string::npos;
  // ASCII text: compare in place, without building a lowered copy.
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  // Only the text is folded, so "ERROR" is found with "error", but a keyword still in capitals
  // would find nothing.
  auto it = std::search(text.begin(), text.end(), lowered.begin(), lowered.end(),
                        [&](char a, char b) { return fold(a) == b; });
  // With both texts empty the search returns the end, yet an empty keyword counts as contained.
  return it != text.end() || lowered.empty();
}

}  // namespace velmora::logging
