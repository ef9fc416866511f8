/*
 * Makes arbitrary bytes valid UTF-8. Valid input is copied unchanged; otherwise one pass checks
 * each sequence against the range its lead byte allows and puts U+FFFD in place of a broken one.
 */
#include "remote/text.hpp"

#include "security/utf8.hpp"

namespace velmora {

std::string to_valid_utf8(std::string_view bytes) {
  if (security::is_valid_utf8(bytes)) return std::string(bytes);
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string text;
  // Only a first guess: a replaced byte can grow to three, and the string then grows by itself.
  text.reserve(bytes.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      text.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    int continuation = 0;
    // The first continuation byte's range excludes overlongs, surrogates and
    // values past U+10FFFF (Unicode's table of well-formed sequences).
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms, so they fall to the
    // last branch with stray continuation bytes and F5 to FF.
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
      text += kReplacement;
      ++i;
      continue;
    }
    std::size_t good = 1;  // bytes of a valid prefix, lead included
    for (int k = 1; k <= continuation; ++k) {
      if (i + k >= n) break;
      const unsigned char c = p[i + k];
      const bool ok = (k == 1) ? (c >= lo && c <= hi) : ((c & 0xC0) == 0x80);
      if (!ok) break;
      ++good;
    }
    if (good == static_cast<std::size_t>(continuation) + 1) {
      text.append(bytes.substr(i, good));
    } else {
      text += kReplacement;
    }
    // Skips just the valid prefix, at least one byte, so the loop always advances. For E2 82 41,
    // good is 2: one U+FFFD is written and 41 is read again as the letter A.
    i += good;
  }
  return text;
}

}  // namespace velmora
